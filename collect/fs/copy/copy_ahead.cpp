#include "fs/copy/copy_ahead.h"

#include "fs/copy/copy_metadata.h"
#include "fs/copy/data_transfer.h"
#include "fs/copy/leftovers.h"
#include "fs/copy/source_unchanged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvanta::fs {

// The hidden folders go one after another: the pool hands the destination's
// folder to the job, which lets go of it once its end is told.
StagingFolder::~StagingFolder()
{
    for (Hidden& h : hidden) {
        if (h.name.empty())
            continue;
        h.fd.reset();
        if (::unlinkat(fd.get(), h.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            static_cast<void>(removeTree(fd.get(), h.name)); // left: hidden, logged, gone with the next run
    }
}

// The destination opened and claimed like the copier's own: the leftovers of a
// killed run are removed before anything is staged there, and never once
// this process stages there.
std::shared_ptr<const StagingFolder> CopyAhead::openDestination(const std::string& path, const StopFlags& flags)
{
    auto folder = std::make_shared<StagingFolder>();
    folder->path = path;
    folder->fd = openFolder(path);
    // Known as the copier knows it (fstat): on a FUSE mount's top folder the
    // number the kernel keeps (statx without a sync) is not the server's.
    struct stat st {};
    if (!folder->fd || ::fstat(folder->fd.get(), &st) != 0)
        return nullptr;
    folder->id = fileIdOf(st);
    copyDespiteLeftovers(claimDestination(folder->fd.get(), flags), path);
    folder->copierFills = probePublishWays(folder->fd.get()).claimsOnly();
    folder->flushEach = isNetworkFileSystem(path);
    if (folder->flushEach) {
        folder->hidden.resize(StagingFolder::hiddenFolders);
        if (::lseek(folder->fd.get(), 0, SEEK_SET) == 0) { // claiming it listed it already
            std::vector<char> buffer;
            std::unordered_set<std::string> names;
            DirReader reader(folder->fd.get(), buffer);
            if (reader.forEach([&](const DirEntryView& entry) { names.emplace(entry.name); }))
                folder->listed = std::move(names);
        }
    }
    return folder;
}

std::shared_ptr<HitStage> CopyAhead::offerLocked(const HitFolder& folder, std::size_t match, std::string_view name,
                                                 EntryType type, const std::vector<std::string>& spellings)
{
    if (type != EntryType::Regular && type != EntryType::Symlink && type != EntryType::Unknown)
        return nullptr; // folders are copied by the copier, other kinds never
    if (offered_ >= limits_.offered || (folder_ && folder_->copierFills && !limits_.stageWhereCopierFills))
        return nullptr;
    const auto [known, added] = names_.try_emplace(std::string(name), NameState::Offered);
    if (!added)
        return nullptr;
    auto stage = std::make_shared<HitStage>();
    if (keptFolders_.size() < limits_.pending)
        stage->folder = UniqueFd(::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0));
    if (stage->folder)
        keptFolders_.push_back(stage);
    else
        stage->folderPath = folder.path();
    stage->match = match;
    stage->folderId = folder.id;
    stage->name = known->first;
    stage->spellings = spellings;
    stage->type = type;
    ++offered_;
    return stage;
}

bool CopyAhead::mayBeginLocked() const
{
    return !opening_ && inFlight_ < limits_.threads && stagedBytes_ < limits_.bytes;
}

std::string CopyAhead::destinationToOpenLocked()
{
    if ((folder_ && folder_->path == destination_) || opening_)
        return {}; // open, or being opened: a stage begun meanwhile stages nothing
    opening_ = true;
    return destination_;
}

void CopyAhead::openedLocked(const std::string& path, std::shared_ptr<const StagingFolder> opened)
{
    opening_ = false;
    if (opened && path == destination_)
        folder_ = std::move(opened);
}

// The temporaries of a stage go to the hidden folder of its slot, made by the
// first stage of the slot; those begun while it is made go to the
// destination itself.
CopyAhead::Begun CopyAhead::beginLocked(HitStage& stage)
{
    stage.state = HitStage::State::Staging;
    if (stage.folder)
        std::erase_if(keptFolders_, [&](const auto& kept) { return kept.get() == &stage; });
    ++inFlight_;
    Begun begun;
    if (!folder_ || folder_->path != destination_)
        return begun; // it could not be opened: nothing is staged
    begun.destination = folder_;
    begun.temporaries = folder_->fd.get();
    if (folder_->hidden.empty())
        return begun;
    begun.slot = nextSlot_++ % StagingFolder::hiddenFolders;
    StagingFolder::Hidden& hidden = folder_->hidden[begun.slot];
    if (hidden.fd)
        begun.temporaries = hidden.fd.get();
    else if (!hidden.claimed)
        hidden.claimed = begun.makeHidden = true;
    return begun;
}

void CopyAhead::stage(HitStage& stage, Begun& begun) const
{
    const std::shared_ptr<const StagingFolder>& destination = begun.destination;
    if (!destination || (destination->copierFills && !limits_.stageWhereCopierFills))
        return;
    int temporaries = begun.temporaries;
    if (begun.makeHidden) {
        begun.made.name
            = makeTemporaryFolder(destination->fd.get()).value_or(std::string()); // none: the destination itself
        if (!begun.made.name.empty())
            begun.made.fd = UniqueFd(::openat(destination->fd.get(), begun.made.name.c_str(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (begun.made.fd)
            temporaries = begun.made.fd.get();
    }
    stage.result = stageOne(stage, temporaries, *destination);
    if (stage.result)
        stage.result->folder = destination;
    stage.bytes = stage.result ? stage.result->bytes : 0;
}

bool CopyAhead::doneLocked(HitStage& stage, Begun& begun)
{
    --inFlight_;
    if (begun.makeHidden) {
        StagingFolder::Hidden& hidden = begun.destination->hidden[begun.slot];
        hidden.name = std::move(begun.made.name);
        hidden.fd = std::move(begun.made.fd);
    }
    if (stage.discarded) {
        if (stage.result)
            trash_.push_back(std::move(*stage.result));
        stage.result.reset();
        stage.state = HitStage::State::Withdrawn;
        forgetLocked(stage);
        return false;
    }
    stagedBytes_ += stage.bytes;
    stage.state = HitStage::State::Done;
    return true;
}

std::optional<StagedHit> CopyAhead::takeLocked(HitStage& stage)
{
    std::optional<StagedHit> hit;
    if (stage.state == HitStage::State::Done) {
        hit = std::move(stage.result);
        stagedBytes_ -= stage.bytes;
        stage.bytes = 0;
    }
    withdrawLocked(stage);
    return hit;
}

void CopyAhead::discardLocked(HitStage& stage)
{
    if (stage.state == HitStage::State::Staging) {
        stage.discarded = true; // its worker drops it when done
        return;
    }
    if (stage.state == HitStage::State::Done && stage.result) {
        trash_.push_back(std::move(*stage.result)); // removing a temporary may wait for the destination
        stagedBytes_ -= stage.bytes;
        stage.bytes = 0;
    }
    withdrawLocked(stage);
}

// The copier has ruled on the stage, or nobody will: it is never begun, and
// its name may be offered again.
void CopyAhead::withdrawLocked(HitStage& stage)
{
    if (stage.state == HitStage::State::Withdrawn)
        return;
    if (stage.state == HitStage::State::Queued && stage.folder) {
        std::erase_if(keptFolders_, [&](const auto& kept) { return kept.get() == &stage; });
        stage.folder.reset();
    }
    stage.state = HitStage::State::Withdrawn;
    forgetLocked(stage);
}

void CopyAhead::forgetLocked(HitStage& stage)
{
    --offered_;
    if (const auto it = names_.find(stage.name); it != names_.end() && it->second == NameState::Offered)
        names_.erase(it);
}

void CopyAhead::dropLaterLocked(std::vector<StagedHit>&& hits)
{
    for (StagedHit& hit : hits)
        trash_.push_back(std::move(hit));
}

StagedHit CopyAhead::trashLocked()
{
    StagedHit hit = std::move(trash_.back());
    trash_.pop_back();
    return hit;
}

void CopyAhead::decidedLocked(std::string_view name)
{
    names_[std::string(name)] = NameState::Decided;
}

void CopyAhead::useDestinationLocked(const std::string& path)
{
    if (path == destination_)
        return;
    destination_ = path;
    std::erase_if(names_, [](const auto& entry) { return entry.second == NameState::Decided; });
    folder_.reset();
}

std::shared_ptr<const StagingFolder> CopyAhead::endLocked()
{
    for (const std::shared_ptr<HitStage>& kept : keptFolders_)
        kept->folder.reset();
    keptFolders_.clear();
    return std::move(folder_);
}

// Stages `stage`'s item into `destination`. Nothing, when it is better left
// to the copier: what is no regular file, what fails, what a stop cut short.
std::optional<StagedHit> CopyAhead::stageOne(HitStage& stage, int temporaries, const StagingFolder& destination) const
{
    if (flags_.raised())
        return std::nullopt; // no request reaches the source after a stop
    const std::string& name = stage.name;
    UniqueFd folder = std::move(stage.folder);
    struct stat st {};
    auto listedThere
        = [&](const std::string& asked) { return !destination.listed || destination.listed->count(asked) > 0; };
    if (listedThere(name)) {
        if (::fstatat(destination.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return StagedHit{StagedHit::Kind::InDestination, nullptr, std::nullopt, false, 0, fileIdOf(st)};
        if (errno != ENOENT)
            return std::nullopt;
    }
    for (const std::string& other : stage.spellings)
        if (listedThere(other) && ::fstatat(destination.fd.get(), other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return StagedHit{StagedHit::Kind::InDestination, nullptr, std::nullopt, false, 0, fileIdOf(st)};
    if (flags_.raised())
        return std::nullopt; // each step waits a round trip: a stop is looked for between them
    if (!folder) {
        folder = openFolder(stage.folderPath);
        if (!folder || !isSameFolder(folder.get(), stage.folderId, FolderMatch::RenumberingTolerated))
            return std::nullopt; // another folder took its place: the copier looks for itself
    }
    // What a link or an unknown entry stands for is looked at before it is
    // opened: a FIFO or a device is never opened.
    if (stage.type != EntryType::Regular
        && (::fstatat(folder.get(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)))
        return std::nullopt;
    if (flags_.raised())
        return std::nullopt;
    UniqueFd src(::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    folder.reset();
    if (!src || flags_.raised() || !statFresh(src.get(), st) || !S_ISREG(st.st_mode))
        return std::nullopt;
    Result<StagedFile> staged = StagedFile::create(temporaries);
    const WritesTo writesTo = destination.flushEach ? WritesTo::Share : WritesTo::LocalVolume;
    if (!staged || !transferData(src.get(), staged->fd(), st, flags_, writesTo, limits_.readsFrom)
        || !unchangedSince(src.get(), st))
        return std::nullopt;
    src.reset();
    keepWithoutMetadata(applyMetadata(staged->fd(), st), name);
    if (destination.flushEach && ::fsync(staged->fd()) != 0)
        return std::nullopt;
    const auto bytes = static_cast<std::uint64_t>(st.st_size);
    return StagedHit{StagedHit::Kind::Staged, nullptr, std::move(*staged), destination.flushEach, bytes, {}};
}

} // namespace orvanta::fs
