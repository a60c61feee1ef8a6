#include "fs/copy/copy_ahead.h"

#include "fs/copy/copy_metadata.h"
#include "fs/copy/data_transfer.h"
#include "fs/copy/leftovers.h"
#include "fs/copy/source_unchanged.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>

namespace orvanta::fs {

namespace {

void nameThisThread()
{
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), "copy-ahead");
#elif defined(__APPLE__)
    ::pthread_setname_np("copy-ahead");
#endif
}

// The destination opened and claimed like the copier's own: the leftovers of a
// killed run are removed before anything is staged there, and never once
// this process stages there.
std::shared_ptr<const StagingFolder> openStagingFolder(const std::string& path, const StopFlags& flags)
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
    if (folder->flushEach && ::lseek(folder->fd.get(), 0, SEEK_SET) == 0) { // claiming it listed it already
        std::vector<char> buffer;
        std::unordered_set<std::string> names;
        DirReader reader(folder->fd.get(), buffer);
        if (reader.forEach([&](const DirEntryView& entry) { names.emplace(entry.name); }))
            folder->listed = std::move(names);
    }
    return folder;
}

} // namespace

int StagingFolder::temporariesFd() const
{
    if (!flushEach)
        return fd.get();
    static std::atomic<unsigned> slots{0};
    thread_local const unsigned slot = slots.fetch_add(1) % hiddenFolders;
    std::lock_guard lock(mutex_);
    if (hidden_.empty())
        hidden_.resize(hiddenFolders);
    Hidden& hidden = hidden_[slot];
    if (!hidden.fd && hidden.name.empty()) {
        hidden.name = makeTemporaryFolder(fd.get()).value_or(std::string()); // none: the destination itself
        if (!hidden.name.empty())
            hidden.fd
                = UniqueFd(::openat(fd.get(), hidden.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return hidden.fd ? hidden.fd.get() : fd.get();
}

// The hidden folders go at once, each waiting for its own round trips: on a
// share, one after another they would hold up the end of a job.
StagingFolder::~StagingFolder()
{
    auto remove = [this](Hidden& hidden) {
        hidden.fd.reset();
        if (::unlinkat(fd.get(), hidden.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            static_cast<void>(removeTree(fd.get(), hidden.name)); // left: hidden, logged, gone with the next run
    };
    std::vector<std::thread> removers;
    for (Hidden& hidden : hidden_) {
        if (hidden.name.empty())
            continue;
        try {
            removers.emplace_back(remove, std::ref(hidden));
        } catch (const std::system_error&) {
            remove(hidden);
        }
    }
    for (std::thread& t : removers)
        t.join();
}

CopyAhead::CopyAhead(Limits limits, StopFlags flags) : limits_(limits), flags_(flags) {}

// The staging threads start with the first hit offered: a list whose names
// are found nowhere never starts them.
void CopyAhead::startThreads()
{
    for (unsigned i = 0; i < limits_.threads; ++i) {
        try {
            threads_.emplace_back(&CopyAhead::stage, this);
        } catch (const std::system_error&) {
            break; // fewer threads; the copier copies what they leave
        }
    }
}

void CopyAhead::quit()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    work_.notify_all();
}

CopyAhead::~CopyAhead()
{
    quit();
    for (std::thread& t : threads_)
        t.join();
    // Without threads (none could be started) what is left goes here.
    tickets_.clear();
    trash_.clear();
}

std::uint64_t CopyAhead::offer(const HitFolder& folder, std::string_view name, EntryType type,
                               const std::vector<std::string>& spellings)
{
    if (type != EntryType::Regular && type != EntryType::Symlink && type != EntryType::Unknown)
        return 0; // folders are copied by the copier, other kinds never
    std::call_once(started_, &CopyAhead::startThreads, this);
    if (threads_.empty())
        return 0;
    const std::string item(name);
    std::unique_lock lock(mutex_);
    if (quit_ || tickets_.size() >= limits_.tickets || decided_.count(item) || candidates_.count(item)
        || (folder_ && folder_->copierFills && !limits_.stageWhereCopierFills))
        return 0;
    Ticket t;
    if (foldersKept_ < limits_.pending)
        t.folder = UniqueFd(::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0));
    if (t.folder) {
        ++foldersKept_;
    } else {
        lock.unlock();
        t.folderPath = folder.path();
        lock.lock();
        if (quit_ || candidates_.count(item))
            return 0;
    }
    t.folderId = folder.id;
    t.name = item;
    t.spellings = spellings;
    t.type = type;
    const std::uint64_t id = nextTicket_++;
    tickets_.emplace(id, std::move(t));
    candidates_.insert(item);
    queue_.push_back(id);
    work_.notify_one();
    return id;
}

std::optional<StagedHit> CopyAhead::take(std::uint64_t ticket)
{
    std::unique_lock lock(mutex_);
    auto it = tickets_.find(ticket);
    if (it == tickets_.end())
        return std::nullopt;
    if (it->second.state == TicketState::Queued) {
        // Next to begin, whatever the bound on bytes: the copier waits for it.
        std::erase(queue_, ticket);
        queue_.push_front(ticket);
        urgent_ = ticket;
        work_.notify_one();
    }
    // The walkers add tickets meanwhile, and a rehash invalidates iterators,
    // not references: the wait holds the ticket itself, and the iterator is
    // looked up again after it.
    const Ticket& awaited = it->second;
    done_.wait(lock, [&] { return awaited.state == TicketState::Done; });
    urgent_ = 0;
    it = tickets_.find(ticket);
    std::optional<StagedHit> hit = std::move(it->second.hit);
    forgetLocked(it);
    return hit;
}

void CopyAhead::discard(std::uint64_t ticket)
{
    std::lock_guard lock(mutex_);
    auto it = tickets_.find(ticket);
    if (it == tickets_.end())
        return;
    if (it->second.state == TicketState::Staging) {
        it->second.discarded = true; // its thread drops it when done
        return;
    }
    if (it->second.hit)
        trash_.push_back(std::move(*it->second.hit)); // removing a temporary may wait for the destination
    forgetLocked(it);
}

bool CopyAhead::closeOneKept()
{
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
        const std::uint64_t id = queue_.back();
        queue_.pop_back();
        auto it = tickets_.find(id);
        if (it != tickets_.end() && it->second.state == TicketState::Queued && it->second.folder) {
            it->second.folder.reset();
            --foldersKept_;
            it->second.state = TicketState::Done; // nothing staged: the copier copies it itself
            done_.notify_all();
            return true;
        }
    }
    return false;
}

void CopyAhead::dropLater(std::vector<StagedHit>&& hits)
{
    if (hits.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        for (StagedHit& hit : hits)
            trash_.push_back(std::move(hit));
    }
    work_.notify_all();
}

void CopyAhead::decided(std::string_view name)
{
    std::lock_guard lock(mutex_);
    decided_.emplace(name);
}

void CopyAhead::useDestination(const std::string& path)
{
    std::lock_guard lock(mutex_);
    if (path == destination_)
        return;
    destination_ = path;
    decided_.clear();
    folder_.reset();
}

void CopyAhead::forgetLocked(Tickets::iterator it)
{
    if (it->second.folder)
        --foldersKept_;
    stagedBytes_ -= it->second.bytes;
    candidates_.erase(it->second.name);
    tickets_.erase(it);
    work_.notify_all(); // room for another staging
}

bool CopyAhead::hasWorkLocked() const
{
    return quit_ || !trash_.empty() || (!queue_.empty() && (stagedBytes_ < limits_.bytes || queue_.front() == urgent_));
}

// A staging thread: takes the oldest ticket queued, stages it, and drops the
// temporaries of hits that lost. Quitting, the threads drop together what is
// left, so that many temporaries on a slow destination go quickly.
void CopyAhead::stage()
{
    nameThisThread();
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return hasWorkLocked(); });
        if (!trash_.empty()) {
            StagedHit dropped = std::move(trash_.back());
            trash_.pop_back();
            lock.unlock();
            dropped = {};
            lock.lock();
            continue;
        }
        if (quit_)
            break;
        const std::uint64_t id = queue_.front();
        queue_.pop_front();
        auto it = tickets_.find(id);
        if (it == tickets_.end())
            continue; // taken back by the copier
        stageTicket(lock, id, it->second);
    }
    dropLeftTickets(lock);
}

// Drops the tickets no thread is staging; a thread staging one drops it itself
// once it is done.
void CopyAhead::dropLeftTickets(std::unique_lock<std::mutex>& lock)
{
    for (;;) {
        auto it = tickets_.begin();
        while (it != tickets_.end() && it->second.state == TicketState::Staging)
            ++it;
        if (it == tickets_.end())
            return;
        auto node = tickets_.extract(it);
        lock.unlock();
        node = {};
        lock.lock();
    }
}

// The destination as the staging threads hold it, opened by one thread while
// the others wait: it is listed and its hidden folders are made once.
std::shared_ptr<const StagingFolder> CopyAhead::openedDestination(std::unique_lock<std::mutex>& lock)
{
    while (opening_ && !quit_ && !(folder_ && folder_->path == destination_))
        work_.wait(lock);
    if (quit_)
        return nullptr;
    if (folder_ && folder_->path == destination_)
        return folder_;
    const std::string path = destination_;
    opening_ = true;
    lock.unlock();
    std::shared_ptr<const StagingFolder> opened = openStagingFolder(path, flags_);
    lock.lock();
    opening_ = false;
    if (opened && path == destination_)
        folder_ = opened;
    work_.notify_all();
    return opened && opened->path == destination_ ? opened : nullptr;
}

void CopyAhead::stageTicket(std::unique_lock<std::mutex>& lock, std::uint64_t id, Ticket& t)
{
    t.state = TicketState::Staging;
    if (t.folder)
        --foldersKept_;
    Ticket work;
    work.folder = std::move(t.folder);
    work.folderPath = t.folderPath;
    work.folderId = t.folderId;
    work.name = t.name;
    work.spellings = t.spellings;
    work.type = t.type;
    std::shared_ptr<const StagingFolder> destination = openedDestination(lock);
    const std::string destinationPath = destination_;
    lock.unlock();
    std::optional<StagedHit> hit;
    std::uint64_t bytes = 0;
    if (destination && (!destination->copierFills || limits_.stageWhereCopierFills))
        hit = stageOne(work, destination, bytes);
    lock.lock();
    if (destination && destinationPath == destination_ && folder_ != destination)
        folder_ = destination;
    auto it = tickets_.find(id);
    Ticket& done = it->second;
    if (done.discarded) {
        if (hit)
            trash_.push_back(std::move(*hit));
        forgetLocked(it);
        return;
    }
    done.hit = std::move(hit);
    done.bytes = bytes;
    stagedBytes_ += bytes;
    done.state = TicketState::Done;
    done_.notify_all();
}

// Stages `name` of the open folder into `destination`. Nothing, when it is
// better left to the copier: what is no regular file, what fails, what a stop
// cut short.
std::optional<StagedHit> CopyAhead::stageOne(Ticket& t, const std::shared_ptr<const StagingFolder>& destination,
                                             std::uint64_t& bytes)
{
    if (flags_.raised())
        return std::nullopt; // no request reaches the source after a stop
    const std::string& name = t.name;
    const EntryType type = t.type;
    UniqueFd folder = std::move(t.folder);
    struct stat st {};
    if (!destination->listed || destination->listed->count(name)) {
        if (::fstatat(destination->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return StagedHit{StagedHit::Kind::InDestination, destination, std::nullopt, false, 0, fileIdOf(st)};
        if (errno != ENOENT)
            return std::nullopt;
    }
    for (const std::string& other : t.spellings)
        if ((!destination->listed || destination->listed->count(other))
            && ::fstatat(destination->fd.get(), other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return StagedHit{StagedHit::Kind::InDestination, destination, std::nullopt, false, 0, fileIdOf(st)};
    if (flags_.raised())
        return std::nullopt; // each step waits a round trip: a stop is looked for between them
    if (!folder) {
        folder = openFolder(t.folderPath);
        if (!folder || !isSameFolder(folder.get(), t.folderId, FolderMatch::RenumberingTolerated))
            return std::nullopt; // another folder took its place: the copier looks for itself
    }
    // What a link or an unknown entry stands for is looked at before it is
    // opened: a FIFO or a device is never opened.
    if (type != EntryType::Regular && (::fstatat(folder.get(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)))
        return std::nullopt;
    if (flags_.raised())
        return std::nullopt;
    UniqueFd src(::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    folder.reset();
    if (!src || flags_.raised() || !statFresh(src.get(), st) || !S_ISREG(st.st_mode))
        return std::nullopt;
    Result<StagedFile> staged = StagedFile::create(destination->temporariesFd());
    const WritesTo writesTo = destination->flushEach ? WritesTo::Share : WritesTo::LocalVolume;
    if (!staged || !transferData(src.get(), staged->fd(), st.st_size, flags_, writesTo)
        || !unchangedSince(src.get(), st))
        return std::nullopt;
    src.reset();
    keepWithoutMetadata(applyMetadata(staged->fd(), st), name);
    if (destination->flushEach && ::fsync(staged->fd()) != 0)
        return std::nullopt;
    bytes = static_cast<std::uint64_t>(st.st_size);
    return StagedHit{StagedHit::Kind::Staged, destination, std::move(*staged), destination->flushEach, bytes, {}};
}

} // namespace orvanta::fs
