#include "fs/copy/copier.h"

#include "fs/copy/copy_metadata.h"
#include "fs/copy/data_transfer.h"
#include "fs/descriptor_limits.h"
#include "fs/copy/folder_copy.h"
#include "fs/copy/leftovers.h"
#include "fs/copy/source_unchanged.h"
#include "fs/debug_log.h"
#include "fs/name_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace orvanta::fs {

namespace {

// A batch is published once it is this large or this old.
constexpr std::uint64_t batchBytes = 256ull << 20;
constexpr auto batchAge = std::chrono::seconds(2);
// How often the destination's path is looked at again to see that it still
// names the folder copies go to (each look is a round trip on a share).
constexpr auto checkPeriod = std::chrono::milliseconds(50);
// How often a destination whose share stopped answering is asked again.
constexpr auto lostLookPeriod = std::chrono::seconds(1);
// Where only a name made with O_EXCL refuses an existing one, files up to
// this size are written straight under their names (claim_journal.h):
// written in few requests, they show a partial copy for a moment only.
// Larger ones go over a placeholder, which costs them little more.
constexpr off_t largestFilledInPlace = 1 << 20;

bool isCopiedKind(mode_t mode)
{
    return S_ISREG(mode) || S_ISDIR(mode);
}

// The names a hit decides: its own, then the typed names that reached it.
std::vector<std::string> keysOf(const HitNames& hit)
{
    std::vector<std::string> keys{std::string(hit.item)};
    for (std::string_view typed : hit.typed)
        if (std::find(keys.begin(), keys.end(), typed) == keys.end())
            keys.emplace_back(typed);
    return keys;
}

} // namespace

Copier::Copier(const std::atomic<bool>* abandon, const std::atomic<bool>* stop)
    : flags_{abandon, stop}, stagedLimit_(descriptorLimits().staged)
{
}

Copier::~Copier() = default;

void Copier::notCopied(std::string_view shown, Reason reason, Side side)
{
    const auto held = lockAccount();
    account_.notCopied.push_back(Problem{std::string(shown), reason, side});
}

void Copier::notCopied(std::string_view shown, const Failure& failure)
{
    notCopied(shown, failure.reason, failure.side);
}

// A failure on the destination's side: when it is the destination's share
// that stopped answering (its folder does not answer either), nothing more
// is tried there for a while.
void Copier::notCopiedOnDestination(std::string_view shown, int error)
{
    if (!destLost_ && dest_ && isLostShareError(error) && !folderAnswers(dest_.get()))
        loseDestination();
    notCopied(shown, destLost_ ? Reason::DestinationGone : reasonOf(error, Side::Destination), Side::Destination);
}

void Copier::notCopiedOnDestination(std::string_view shown, const Failure& failure)
{
    if (failure.error == 0) // no call failed: nothing to ask the share about
        notCopied(shown, failure);
    else
        notCopiedOnDestination(shown, failure.error);
}

void Copier::notCopiedForDestination(std::string_view shown)
{
    if (destLost_)
        notCopied(shown, Reason::DestinationGone, Side::Destination);
    else
        notCopiedOnDestination(shown, destFailure_);
}

void Copier::loseDestination()
{
    destLost_ = true;
    nextLostLook_ = Clock::now() + lostLookPeriod;
    const auto held = lockAccount();
    account_.destinationLost = true;
}

// Whether the lost destination's path names a folder that answers again: on
// a share again where it was one, not the bare folder a mount left.
bool Copier::answersAgain(const std::string& path) const
{
    const UniqueFd folder = openFolder(path);
    return folder && folderAnswers(folder.get()) && (writesTo_ != WritesTo::Share || isNetworkFileSystem(path));
}

bool Copier::destinationStillThere() const
{
    return isSameFolderAt(destPath_, destId_);
}

bool Copier::useDestination(const std::string& path)
{
    if (destLost_ && path == destPath_) {
        const Clock::time_point now = Clock::now();
        if (now < nextLostLook_)
            return false;
        nextLostLook_ = now + lostLookPeriod;
        if (!answersAgain(path))
            return false;
    } else if (dest_ && path == destPath_) {
        const Clock::time_point now = Clock::now();
        if (now < nextCheck_)
            return true;
        if (destinationStillThere()) {
            nextCheck_ = now + checkPeriod;
            return true;
        }
        // The share went, and left the folder it was mounted on (or its
        // client no longer answers): no copy goes there.
        if (!folderAnswers(dest_.get()) || (writesTo_ == WritesTo::Share && !isNetworkFileSystem(path))) {
            loseDestination();
            return false;
        }
    }
    const bool sameShareAgain = dest_ && path == destPath_ && writesTo_ == WritesTo::Share;
    finish();
    dest_.reset();
    destLost_ = false;
    decided_.clear();
    destPath_ = path;
    dest_ = withDescriptorsFreed([&] { return openFolder(path); });
    struct stat st {};
    if (!dest_ || ::fstat(dest_.get(), &st) != 0) {
        destFailure_ = Failure::ofErrno(Side::Destination);
        dest_.reset();
        if (sameShareAgain) // it was there a moment ago
            loseDestination();
        return false;
    }
    destId_ = fileIdOf(st);
    ways_ = PublishWays{};
    nextCheck_ = Clock::now() + checkPeriod;
    const bool share = isNetworkFileSystem(path);
    writesTo_ = share ? WritesTo::Share : WritesTo::LocalVolume;
    if (!durabilityChosen_ && share)
        durability_ = Durability(FlushMethod::EachItem); // a flush of the volume would not reach the server
    else if (!durabilityChosen_)
        durability_ = Durability();
    if (dryRun_) {
        noteLeftovers();
        return true;
    }
    copyDespiteLeftovers(claimDestination(dest_.get(), flags_, budget_), path);
    ways_ = probePublishWays(dest_.get());
    return true;
}

void Copier::copyInto(int srcDirFd, const HitNames& hit, EntryType type, const std::string& destPath,
                      std::string_view shownPath, const std::function<void()>& folderDone)
{
    if (flags_.raised() || !NameIndex::isSingleComponent(hit.item))
        return;
    if (!useDestination(destPath)) {
        notCopiedForDestination(shownPath);
        return;
    }
    if (passedOverDecided(hit, shownPath) || standsInDestination(hit, shownPath))
        return; // never replace: the first copy of a name stays
    const std::string item(hit.item);
    if (!isCopiable(srcDirFd, item, type, shownPath))
        return;
    UniqueFd src = withDescriptorsFreed(
        [&] { return UniqueFd(::openat(srcDirFd, item.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); });
    struct stat st {};
    if (!src || ::fstat(src.get(), &st) != 0) {
        notCopied(shownPath, reasonOf(errno, Side::Source));
        return;
    }
    if (dryRun_) {
        decideAsCopied(srcDirFd, std::move(src), st, hit, keysOf(hit), shownPath);
        return;
    }
    if (S_ISREG(st.st_mode)) {
        if (folderDone)
            folderDone();
        copyFile(std::move(src), st, hit, shownPath);
    } else if (S_ISDIR(st.st_mode)) {
        copyFolder(srcDirFd, std::move(src), st, hit, shownPath, folderDone);
    } else {
        notCopied(shownPath, Reason::NotFileOrFolder); // replaced since it was listed
    }
}

// Whether the hit is a regular file or a folder, links followed. What is
// not is told so, and a FIFO, socket or device is never opened.
bool Copier::isCopiable(int srcDirFd, const std::string& name, EntryType type, std::string_view shown)
{
    if (type == EntryType::Regular || type == EntryType::Directory)
        return true;
    struct stat st {};
    if (type != EntryType::Other && ::fstatat(srcDirFd, name.c_str(), &st, 0) != 0) {
        const int error = errno;
        struct stat link {};
        const bool dangling = (error == ENOENT || error == ELOOP)
            && ::fstatat(srcDirFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
        notCopied(shown, dangling ? Reason::DanglingLink : reasonOf(error, Side::Source));
        return false;
    }
    if (type == EntryType::Other || !isCopiedKind(st.st_mode)) {
        notCopied(shown, Reason::NotFileOrFolder);
        return false;
    }
    return true;
}

const Copier::Decision* Copier::decisionFor(const HitNames& hit) const
{
    if (const auto it = decided_.find(std::string(hit.item)); it != decided_.end())
        return &it->second;
    for (std::string_view typed : hit.typed)
        if (typed != hit.item)
            if (const auto it = decided_.find(std::string(typed)); it != decided_.end())
                return &it->second;
    return nullptr;
}

bool Copier::passedOverDecided(const HitNames& hit, std::string_view shown)
{
    const Decision* decision = decisionFor(hit);
    if (decision)
        passOver(*decision, shown);
    return decision != nullptr;
}

// Whether the destination holds the hit under its own name or another of its
// spellings; then the hit decides its names there. A failed look under its
// own name is told as not copied; under another spelling, it finds nothing.
bool Copier::standsInDestination(const HitNames& hit, std::string_view shown)
{
    const std::string item(hit.item);
    struct stat st {};
    bool found = ::fstatat(dest_.get(), item.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && errno != ENOENT) {
        notCopiedOnDestination(shown, errno);
        return true;
    }
    if (!found && hit.spellings)
        for (const std::string& other : *hit.spellings)
            if ((found = ::fstatat(dest_.get(), other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0))
                break;
    if (!found)
        return false;
    const FileId standing = fileIdOf(st);
    foundInDestination(keysOf(hit), &standing, shown);
    return true;
}

void Copier::copyFile(UniqueFd src, struct stat st, const HitNames& hit, std::string_view shown)
{
    if (!refreshState(src.get(), st)) { // its size and times as the server has them, on a share
        notCopied(shown, reasonOf(errno, Side::Source));
        return;
    }
    if (ways_.claimsOnly() && st.st_size <= largestFilledInPlace) {
        fillName(std::move(src), st, hit, shown);
        return;
    }
    Result<StagedFile> staged = withDescriptorsFreed([this] { return StagedFile::create(dest_.get()); });
    if (!staged) {
        notCopiedOnDestination(shown, staged.failure());
        return;
    }
    Outcome moved = transferData(src.get(), staged->fd(), st, flags_, writesTo_, readsFrom_);
    if (moved)
        moved = unchangedSince(src.get(), st); // a file written meanwhile may be torn
    if (!moved) {
        notCopied(shown, moved.failure()); // the temporary goes with `staged`
        return;
    }
    keepWithoutMetadata(applyMetadata(staged->fd(), st), shown);
    // Where each item is flushed alone, it is flushed now and published at once.
    const bool flushed = durability_.flushesEachItem();
    if (flushed) {
        if (const Outcome made = durability_.made(staged->fd()); !made) {
            notCopiedOnDestination(shown, made.failure());
            durability_.drop(); // this copy's failure, told; not the batch's
            return;
        }
    }
    keepStaged(Staged{nullptr, std::move(*staged), std::string(hit.item), std::string(shown), flushed, keysOf(hit)},
               static_cast<std::uint64_t>(st.st_size));
}

// The copy is written under its own name, made with O_EXCL and claimed in
// the journal first; whatever keeps it from being finished removes it.
void Copier::fillName(UniqueFd src, const struct stat& st, const HitNames& hit, std::string_view shown)
{
    const std::string item(hit.item);
    if (const Outcome claimed = journal_.claim(dest_.get(), item, st); !claimed) {
        notCopiedOnDestination(shown, claimed.failure());
        return;
    }
    const mode_t mode = modeMadeWith(st);
    UniqueFd copy = withDescriptorsFreed([&] {
        return UniqueFd(
            ::openat(dest_.get(), item.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode));
    });
    if (!copy) {
        const int error = errno;
        journal_.strike(dest_.get(), item); // failing, it takes the journal with it
        if (error == EEXIST)
            lookUpInDestination(keysOf(hit), shown); // the name was taken since it was looked at
        else
            notCopiedOnDestination(shown, error);
        return;
    }
    Outcome moved = transferData(src.get(), copy.get(), st, flags_, writesTo_, readsFrom_);
    if (moved)
        moved = unchangedSince(src.get(), st);
    if (moved) {
        keepWithoutMetadata(applyMetadata(copy.get(), st, mode), shown);
        moved = durability_.made(copy.get());
        if (moved && ::close(copy.release()) != 0)
            moved = Failure::ofErrno(Side::Destination);
        if (!moved)
            durability_.drop(); // this copy's failure, told; not the batch's
    }
    if (!moved) {
        copy.reset();
        // Made by this copy, above; where the share refuses its removal, the
        // journal that claims it stays for the next run, which removes it.
        if (::unlinkat(dest_.get(), item.c_str(), 0) != 0 && errno != ENOENT)
            journal_.keep();
        notCopied(shown, moved.failure());
        return;
    }
    std::vector<std::string> keys = keysOf(hit);
    decideByJob(keys, shown);
    namePublished(Unsynced{item, std::string(shown), std::move(keys)});
}

// A copy now stands under its name; it counts as copied once its name is on
// stable storage too, with the others of its batch.
void Copier::namePublished(Unsynced unsynced)
{
    made(unsynced.name, unsynced.shown);
    unsynced_.push_back(std::move(unsynced));
    if (unsynced_.size() >= stagedLimit_)
        syncPublishedNames();
}

// The copies published under their names count as copied once they and
// their names are on stable storage; those that cannot be made so go.
void Copier::syncPublishedNames()
{
    if (unsynced_.empty())
        return;
    Outcome durable = durability_.commit(dest_.get());
    if (durable)
        durable = durability_.namesDurable(dest_.get());
    for (const Unsynced& u : unsynced_) {
        if (durable) {
            published(u.name, u.shown);
            continue;
        }
        // One the share refuses to remove stays: it holds the whole copy,
        // only not on stable storage, and it is told as not copied.
        ::unlinkat(dest_.get(), u.name.c_str(), 0);
        undecide(u.keys);
        notCopiedOnDestination(u.shown, durable.failure());
    }
    unsynced_.clear();
}

// A copy whose data are on stable storage already (flushed where it was
// staged) is published at once: a stop then leaves no batch to publish.
void Copier::publishFlushed(Staged staged)
{
    const Result<Publication> result = staged.file.publish(dest_.get(), staged.name, &ways_);
    if (result == Publication::Published) {
        namePublished(Unsynced{staged.name, staged.shown, staged.keys});
    } else {
        undecide(staged.keys);
        if (result == Publication::Exists)
            lookUpInDestination(staged.keys, staged.shown); // the name was taken meanwhile
        else
            notCopiedOnDestination(staged.shown, result.failure());
    }
    if (dropLater_ && staged.folder) {
        std::vector<StagedHit> done;
        done.push_back(
            StagedHit{StagedHit::Kind::Staged, std::move(staged.folder), std::move(staged.file), false, 0, {}});
        dropLater_(std::move(done)); // closing may wait for a share: not here
    }
}

// A finished temporary joins the batch to be published.
void Copier::keepStaged(Staged staged, std::uint64_t bytes)
{
    if (staged.flushed) {
        decideByJob(staged.keys, staged.shown);
        publishFlushed(std::move(staged));
        return;
    }
    if (staged_.empty())
        oldestStaged_ = Clock::now();
    decideByJob(staged.keys, staged.shown);
    staged_.push_back(std::move(staged));
    stagedBytes_ += bytes;
    if (staged_.size() >= stagedLimit_ || stagedBytes_ >= batchBytes)
        publishStaged();
}

bool Copier::passOverDecided(const HitNames& hit, const std::string& destPath, std::string_view shownPath)
{
    if (flags_.raised() || !dest_ || destPath != destPath_)
        return false;
    return passedOverDecided(hit, shownPath);
}

void Copier::decideByJob(const std::vector<std::string>& keys, std::string_view from)
{
    for (const std::string& key : keys)
        decided_[key] = Decision{true, std::string(from)};
}

void Copier::undecide(const std::vector<std::string>& keys)
{
    for (const std::string& key : keys)
        decided_.erase(key);
}

void Copier::passOver(const Decision& decision, std::string_view shown)
{
    if (shown == decision.from)
        return; // the deciding hit itself, met again by a fresh pass
    const auto held = lockAccount();
    account_.passedOver.push_back(PassedOver{std::string(shown), decision.byJob ? decision.from : std::string()});
}

// The destination holds the hit's name, its own or a spelling of it (`item`,
// when it was looked at): one of the job's own copies (on a destination that
// ignores case, under another spelling; or made before the destination was
// changed and changed back), or an item that was there before the job, told
// once for its first hit.
void Copier::foundInDestination(const std::vector<std::string>& keys, const FileId* item, std::string_view shown)
{
    const std::string* from = item ? madeByJob(*item) : nullptr;
    const Decision decision = from ? Decision{true, *from} : Decision{false, std::string(shown)};
    for (const std::string& key : keys)
        decided_[key] = decision;
    if (from) {
        passOver(decision, shown);
        return;
    }
    const auto held = lockAccount();
    ++account_.alreadyThere;
    account_.foundThere.push_back(Hit{keys.front(), std::string(shown)});
}

// As foundInDestination, for a name (the first of `keys`) some other look found taken.
void Copier::lookUpInDestination(const std::vector<std::string>& keys, std::string_view shown)
{
    struct stat st {};
    const bool mayBeOwn = !made_.empty() || !madeIds_.empty();
    const bool seen = mayBeOwn && ::fstatat(dest_.get(), keys.front().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const FileId standing = seen ? fileIdOf(st) : FileId{};
    foundInDestination(keys, seen ? &standing : nullptr, shown);
}

// A copy now stands under `name`: an item found there from now on may be it.
void Copier::made(const std::string& name, std::string_view from)
{
    made_.push_back(Made{destId_, name, std::string(from)});
}

void Copier::published(const std::string& name, std::string_view from)
{
    const auto held = lockAccount();
    ++account_.copied;
    account_.copies.push_back(Hit{name, std::string(from)});
    if (flags_.meter)
        flags_.meter->items.fetch_add(1, std::memory_order_relaxed);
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

bool Copier::adopt(StagedHit&& staged, const HitNames& hit, const std::string& destPath, std::string_view shownPath)
{
    if (flags_.raised() || !staged.folder || !useDestination(destPath) || staged.folder->id != destId_)
        return false;
    if (passedOverDecided(hit, shownPath))
        return true;
    if (staged.kind == StagedHit::Kind::InDestination) {
        foundInDestination(keysOf(hit), &staged.standing, shownPath);
        return true;
    }
    keepStaged(Staged{std::move(staged.folder), std::move(*staged.file), std::string(hit.item), std::string(shownPath),
                      staged.flushed, keysOf(hit)},
               staged.bytes);
    return true;
}

// Done when the destination is neither `folder` itself nor lies somewhere
// below it; Reason::HoldsDestination when it does. The folders above the
// destination are looked at through its own descriptor ("..", "../..", and
// so on), which takes no descriptor however short the process is. Where one
// cannot be looked at, the destination is followed no further up: outside.
Outcome Copier::destinationOutside(const FileId& folder) const
{
    struct stat st {};
    if (::fstat(dest_.get(), &st) != 0)
        return {};
    for (std::string up = ".."; fileIdOf(st) != folder; up += "/..") {
        struct stat above {};
        if (up.size() >= PATH_MAX || ::fstatat(dest_.get(), up.c_str(), &above, 0) != 0
            || fileIdOf(above) == fileIdOf(st))
            return {};
        st = above;
    }
    return Failure::because(Reason::HoldsDestination);
}

// Whether the folder `st` may be copied into the destination: it does not
// hold the destination. What keeps it from being copied is told.
bool Copier::mayCopyFolder(const struct stat& st, std::string_view shown)
{
    const Outcome outside = destinationOutside(fileIdOf(st));
    if (!outside)
        notCopied(shown, outside.failure());
    return bool(outside);
}

void Copier::copyFolder(int srcDirFd, UniqueFd src, const struct stat& st, const HitNames& hit, std::string_view shown,
                        const std::function<void()>& folderDone)
{
    if (!mayCopyFolder(st, shown))
        return;
    publishStaged(); // keeps the order of publication the order of copying
    const Result<std::string> temporary = makeTemporaryFolder(dest_.get());
    if (!temporary) {
        notCopiedOnDestination(shown, temporary.failure());
        return;
    }
    const std::string& tmp = *temporary;
    const std::string item(hit.item);
    std::vector<std::string> leftOut;
    Outcome outcome = copyFolderTree(FolderSource{srcDirFd, folderDone, item, std::move(src), readsFrom_}, dest_.get(),
                                     tmp, flags_, durability_, budget_, writesTo_, &leftOut);
    if (outcome)
        outcome = durability_.commit(dest_.get());
    if (outcome) {
        const std::vector<std::string> keys = keysOf(hit);
        const Result<Publication> result = publishByRename(dest_.get(), tmp, dest_.get(), item, &ways_);
        if (result == Publication::Published) {
            decideByJob(keys, shown);
            made(item, shown);
            if (const Outcome durable = durability_.namesDurable(dest_.get()); durable)
                published(item, shown);
            else
                notCopiedOnDestination(shown, durable.failure());
            for (const std::string& inner : leftOut)
                notCopied(std::string(shown) + '/' + inner, Reason::NotFileOrFolder);
            return;
        }
        if (result == Publication::Exists)
            lookUpInDestination(keys, shown); // the name was taken meanwhile
        else
            outcome = result.failure();
    }
    durability_.drop();
    // The copy was not published and is told so (or its name was taken):
    // what of its temporary cannot be removed now stays under a hidden name,
    // which the next run into the destination removes, and removeTree()
    // logs what it left.
    if (const Outcome removed = removeTree(dest_.get(), tmp, {}, budget_); !removed && debugLogging())
        debugLog("removing the temporary of " + std::string(shown) + ": " + describe(removed.failure()));
    if (!outcome)
        notCopied(shown, outcome.failure());
}

void Copier::publishStaged()
{
    if (staged_.empty())
        return;
    for (const Staged& s : staged_)
        if (!s.flushed)
            durability_.add(s.file.fd());
    if (const Outcome committed = durability_.commit(dest_.get()); !committed) {
        for (const Staged& s : staged_)
            notCopiedOnDestination(s.shown, committed.failure());
        for (const Staged& s : staged_)
            undecide(s.keys);
    } else {
        std::vector<const Staged*> done;
        for (Staged& s : staged_) {
            const Result<Publication> result = s.file.publish(dest_.get(), s.name, &ways_);
            if (result == Publication::Published) {
                made(s.name, s.shown);
                done.push_back(&s);
            } else if (result == Publication::Exists) {
                undecide(s.keys);
                lookUpInDestination(s.keys, s.shown); // the name was taken meanwhile
            } else {
                notCopiedOnDestination(s.shown, result.failure());
                undecide(s.keys);
            }
        }
        const Outcome durable = done.empty() ? Outcome() : durability_.namesDurable(dest_.get());
        if (!durable) {
            for (const Staged* s : done)
                notCopiedOnDestination(s->shown, durable.failure());
        } else {
            for (const Staged* s : done)
                published(s->name, s->shown);
        }
    }
    if (dropLater_) {
        std::vector<StagedHit> done;
        for (Staged& s : staged_)
            if (s.folder)
                done.push_back(
                    StagedHit{StagedHit::Kind::Staged, std::move(s.folder), std::move(s.file), false, 0, {}});
        dropLater_(std::move(done)); // closing may wait for a share: not here
    }
    staged_.clear(); // drops whatever was not published
    stagedBytes_ = 0;
}

// Publishes the copies staged so far, which frees their descriptors; false
// when none is staged.
bool Copier::publishToFreeDescriptors()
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
    if (!dest_)
        return;
    publishStaged();
    syncPublishedNames();
    journal_.close(dest_.get()); // every name it claimed is settled now
}

} // namespace orvanta::fs
