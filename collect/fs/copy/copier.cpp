#include "fs/copy/copier.h"

#include "fs/copy/copy_metadata.h"
#include "fs/copy/data_transfer.h"
#include "fs/descriptor_limits.h"
#include "fs/copy/folder_copy.h"
#include "fs/copy/leftovers.h"
#include "fs/copy/source_unchanged.h"
#include "fs/name_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanta::fs {

namespace {

// A batch is published once it is this large or this old.
constexpr std::uint64_t batchBytes = 256ull << 20;
constexpr auto batchAge = std::chrono::seconds(2);
// How often the destination's path is looked at again to see that it still
// names the folder copies go to (each look is a round trip on a share).
constexpr auto checkPeriod = std::chrono::milliseconds(50);

bool isCopiedKind(mode_t mode)
{
    return S_ISREG(mode) || S_ISDIR(mode);
}

} // namespace

Copier::Copier(const std::atomic<bool>* abandon, const std::atomic<bool>* stop)
    : flags_{abandon, stop}, stagedLimit_(descriptorLimits().staged)
{
}

Copier::~Copier() = default;

void Copier::notCopied(std::string_view shown, Reason reason)
{
    account_.notCopied.push_back(Problem{std::string(shown), reason});
}

bool Copier::destinationStillThere() const
{
    return isSameFolderAt(destPath_, destId_);
}

bool Copier::useDestination(const std::string& path)
{
    if (dest_ && path == destPath_) {
        const Clock::time_point now = Clock::now();
        if (now < nextCheck_)
            return true;
        if (destinationStillThere()) {
            nextCheck_ = now + checkPeriod;
            return true;
        }
    }
    finish();
    dest_.reset();
    decided_.clear();
    destPath_ = path;
    dest_ = withDescriptorsFreed([&] { return openFolder(path); });
    struct stat st {};
    if (!dest_ || ::fstat(dest_.get(), &st) != 0) {
        destError_ = errno;
        dest_.reset();
        return false;
    }
    destId_ = fileIdOf(st);
    mayLink_ = true;
    nextCheck_ = Clock::now() + checkPeriod;
    const bool share = isNetworkFileSystem(path);
    writesTo_ = share ? WritesTo::Share : WritesTo::LocalVolume;
    if (!durabilityChosen_ && share)
        durability_ = Durability(FlushMethod::EachItem); // a flush of the volume would not reach the server
    else if (!durabilityChosen_)
        durability_ = Durability();
    claimDestination(dest_.get(), flags_, budget_);
    return true;
}

void Copier::copyInto(int srcDirFd, std::string_view name, EntryType type, const std::string& destPath,
                      std::string_view shownPath, const std::function<void()>& folderDone)
{
    if (type == EntryType::Other || flags_.raised() || !NameIndex::isSingleComponent(name))
        return;
    if (!useDestination(destPath)) {
        notCopied(shownPath, reasonOf(destError_, Side::Destination));
        return;
    }
    const std::string item(name);
    if (const auto it = decided_.find(item); it != decided_.end()) {
        passOver(item, it->second, shownPath); // never replace: the first copy of a name stays
        return;
    }
    struct stat st {};
    if (::fstatat(dest_.get(), item.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const FileId standing = fileIdOf(st);
        foundInDestination(item, &standing, shownPath);
        return;
    }
    if (errno != ENOENT) {
        notCopied(shownPath, reasonOf(errno, Side::Destination));
        return;
    }
    if (type != EntryType::Regular) {
        if (::fstatat(srcDirFd, item.c_str(), &st, 0) != 0) {
            notCopied(shownPath, reasonOf(errno, Side::Source));
            return;
        }
        if (!isCopiedKind(st.st_mode))
            return; // a FIFO, socket or device behind a link is never opened
    }
    UniqueFd src = withDescriptorsFreed(
        [&] { return UniqueFd(::openat(srcDirFd, item.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); });
    if (!src || ::fstat(src.get(), &st) != 0) {
        notCopied(shownPath, reasonOf(errno, Side::Source));
        return;
    }
    if (S_ISREG(st.st_mode)) {
        if (folderDone)
            folderDone();
        copyFile(std::move(src), st, item, shownPath);
    } else if (S_ISDIR(st.st_mode)) {
        copyFolder(srcDirFd, std::move(src), st, item, shownPath, folderDone);
    }
}

void Copier::copyFile(UniqueFd src, const struct stat& st, std::string_view name, std::string_view shown)
{
    std::optional<StagedFile> staged = withDescriptorsFreed([this] { return StagedFile::create(dest_.get()); });
    if (!staged) {
        notCopied(shown, reasonOf(errno, Side::Destination));
        return;
    }
    CopyOutcome moved = transferData(src.get(), staged->fd(), st.st_size, flags_, writesTo_);
    if (moved)
        moved = sourceUnchanged(src.get(), st); // a file written meanwhile may be torn
    if (!moved) {
        notCopied(shown, moved.reason); // the temporary goes with `staged`
        return;
    }
    applyMetadata(staged->fd(), st);
    keepStaged(Staged{nullptr, std::move(*staged), std::string(name), std::string(shown)}, static_cast<std::uint64_t>(st.st_size));
}

// A finished temporary joins the batch to be published.
void Copier::keepStaged(Staged staged, std::uint64_t bytes)
{
    if (staged_.empty())
        oldestStaged_ = Clock::now();
    decideByJob(staged.name, staged.shown);
    staged_.push_back(std::move(staged));
    stagedBytes_ += bytes;
    if (staged_.size() >= stagedLimit_ || stagedBytes_ >= batchBytes)
        publishStaged();
}

bool Copier::passOverDecided(std::string_view name, EntryType type, const std::string& destPath, std::string_view shownPath)
{
    if (type == EntryType::Other || flags_.raised() || !dest_ || destPath != destPath_)
        return false;
    const std::string item(name);
    const auto it = decided_.find(item);
    if (it == decided_.end())
        return false;
    passOver(item, it->second, shownPath);
    return true;
}

void Copier::decideByJob(const std::string& name, std::string_view from)
{
    decided_[name] = Decision{true, std::string(from)};
}

void Copier::passOver(const std::string& name, const Decision& decision, std::string_view shown)
{
    if (decision.byJob && shown == decision.from)
        return; // the copy itself, met again by a fresh pass
    if (decision.byJob)
        account_.passedOver.push_back(PassedOver{std::string(shown), decision.from});
    else
        account_.foundThere.push_back(Hit{name, std::string(shown)});
}

// The destination holds `name` (`item`, when it was looked at): one of the
// job's own copies (on a destination that ignores case, under another
// spelling; or made before the destination was changed and changed back),
// or an item that was there before the job.
void Copier::foundInDestination(const std::string& name, const FileId* item, std::string_view shown)
{
    const std::string* from = item ? madeByJob(*item) : nullptr;
    const Decision& decision = decided_[name] = from ? Decision{true, *from} : Decision{};
    if (!from)
        ++account_.alreadyThere;
    passOver(name, decision, shown);
}

// As foundInDestination, for a name some other look found taken.
void Copier::lookUpInDestination(const std::string& name, std::string_view shown)
{
    struct stat st {};
    const bool mayBeOwn = !made_.empty() || !madeIds_.empty();
    const bool seen = mayBeOwn && ::fstatat(dest_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const FileId standing = seen ? fileIdOf(st) : FileId{};
    foundInDestination(name, seen ? &standing : nullptr, shown);
}

// A copy now stands under `name`: an item found there from now on may be it.
void Copier::made(const std::string& name, std::string_view from)
{
    made_.push_back(Made{destId_, name, std::string(from)});
}

void Copier::published(const std::string& name, std::string_view from)
{
    ++account_.copied;
    account_.copies.push_back(Hit{name, std::string(from)});
}

// Where the job's copy that is `item` came from, if it is one. The copies
// published into the present destination are looked up once, and only when
// an item found there may be one of them.
const std::string* Copier::madeByJob(const FileId& item)
{
    std::vector<Made> elsewhere;
    for (Made& made : made_) {
        struct stat st {};
        if (made.destination != destId_)
            elsewhere.push_back(std::move(made));
        else if (::fstatat(dest_.get(), made.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            madeIds_.emplace(fileIdOf(st), std::move(made.from));
    }
    made_ = std::move(elsewhere);
    const auto it = madeIds_.find(item);
    return it == madeIds_.end() ? nullptr : &it->second;
}

bool Copier::adopt(StagedHit&& hit, std::string_view name, const std::string& destPath, std::string_view shownPath)
{
    if (flags_.raised() || !hit.folder || !useDestination(destPath) || hit.folder->id != destId_)
        return false;
    const std::string item(name);
    if (const auto it = decided_.find(item); it != decided_.end()) {
        passOver(item, it->second, shownPath);
        return true;
    }
    if (hit.kind == StagedHit::Kind::InDestination) {
        foundInDestination(item, &hit.standing, shownPath);
        return true;
    }
    keepStaged(Staged{std::move(hit.folder), std::move(*hit.file), item, std::string(shownPath), hit.flushed}, hit.bytes);
    return true;
}

// Whether the destination is `folder` itself or lies somewhere below it;
// nothing, with errno set, when that could not be told for want of
// descriptors. Where ".." cannot be opened (not readable), the destination
// is followed no further up: no.
std::optional<bool> Copier::destinationInside(const FileId& folder)
{
    auto noneOpened = [] { return outOfDescriptors(errno) ? std::nullopt : std::optional<bool>(false); };
    UniqueFd current = withDescriptorsFreed([this] { return UniqueFd(::dup(dest_.get())); });
    if (!current)
        return noneOpened();
    struct stat st {};
    while (::fstat(current.get(), &st) == 0) {
        if (fileIdOf(st) == folder)
            return true;
        UniqueFd parent = withDescriptorsFreed(
            [&] { return UniqueFd(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); });
        if (!parent)
            return noneOpened();
        struct stat parentSt {};
        if (::fstat(parent.get(), &parentSt) != 0 || fileIdOf(parentSt) == fileIdOf(st))
            return false;
        current = std::move(parent);
    }
    return false;
}

void Copier::copyFolder(int srcDirFd, UniqueFd src, const struct stat& st, std::string_view name, std::string_view shown,
                        const std::function<void()>& folderDone)
{
    const std::optional<bool> inside = destinationInside(fileIdOf(st));
    if (!inside) {
        notCopied(shown, reasonOf(errno, Side::Destination));
        return;
    }
    if (*inside) {
        notCopied(shown, Reason::HoldsDestination);
        return;
    }
    publishStaged(); // keeps the order of publication the order of copying
    const std::string tmp = makeTemporaryFolder(dest_.get());
    if (tmp.empty()) {
        notCopied(shown, reasonOf(errno, Side::Destination));
        return;
    }
    CopyOutcome outcome = copyFolderTree(FolderSource{srcDirFd, folderDone, std::string(name), std::move(src)},
                                         dest_.get(), tmp, flags_, durability_, budget_, writesTo_);
    if (outcome && !durability_.commit(dest_.get()))
        outcome = CopyOutcome::failure(errno, Side::Destination);
    if (outcome) {
        const std::string item(name);
        const PublishResult result = publishByRename(dest_.get(), tmp, name);
        if (result == PublishResult::Published) {
            decideByJob(item, shown);
            made(item, shown);
            if (durability_.namesDurable(dest_.get()))
                published(item, shown);
            else
                notCopied(shown, reasonOf(errno, Side::Destination));
            return;
        }
        if (result == PublishResult::Exists)
            lookUpInDestination(item, shown); // the name was taken meanwhile
        else
            outcome = CopyOutcome::failure(errno, Side::Destination);
    }
    durability_.drop();
    removeTree(dest_.get(), tmp, {}, budget_);
    if (!outcome)
        notCopied(shown, outcome.reason);
}

void Copier::publishStaged()
{
    if (staged_.empty())
        return;
    for (const Staged& s : staged_)
        if (!s.flushed)
            durability_.made(s.file.fd());
    if (!durability_.commit(dest_.get())) {
        const Reason reason = reasonOf(errno, Side::Destination);
        for (const Staged& s : staged_)
            notCopied(s.shown, reason);
        for (const Staged& s : staged_)
            decided_.erase(s.name);
    } else {
        std::vector<const Staged*> done;
        for (Staged& s : staged_) {
            const PublishResult result = s.file.publish(dest_.get(), s.name, &mayLink_);
            if (result == PublishResult::Published) {
                made(s.name, s.shown);
                done.push_back(&s);
            } else if (result == PublishResult::Exists) {
                decided_.erase(s.name);
                lookUpInDestination(s.name, s.shown); // the name was taken meanwhile
            } else {
                notCopied(s.shown, reasonOf(errno, Side::Destination));
                decided_.erase(s.name);
            }
        }
        if (!done.empty() && !durability_.namesDurable(dest_.get())) {
            const Reason reason = reasonOf(errno, Side::Destination);
            for (const Staged* s : done)
                notCopied(s->shown, reason);
        } else {
            for (const Staged* s : done)
                published(s->name, s->shown);
        }
    }
    if (dropLater_) {
        std::vector<StagedHit> done;
        for (Staged& s : staged_)
            if (s.folder)
                done.push_back(StagedHit{StagedHit::Kind::Staged, std::move(s.folder), std::move(s.file), false, 0, {}});
        dropLater_(std::move(done)); // closing may wait for a share: not here
    }
    staged_.clear(); // drops whatever was not published
    stagedBytes_ = 0;
}

bool Copier::closeOneKept()
{
    if (staged_.empty())
        return false;
    publishStaged();
    return true;
}

void Copier::publishIfStale()
{
    if (!staged_.empty() && Clock::now() - oldestStaged_ >= batchAge)
        publishStaged();
}

void Copier::finish()
{
    if (dest_)
        publishStaged();
}

} // namespace orvanta::fs
