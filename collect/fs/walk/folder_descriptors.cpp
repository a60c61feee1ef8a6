#include "fs/walk/folder_descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

namespace orvanta::fs {

FolderDescriptors::FolderDescriptors(DescriptorBudget& budget) : budget_(budget) {}

int FolderDescriptors::pin(Folder& f, bool lastOfParent, WhenShort whenShort)
{
    Guard lock(budget_.lock());
    if (f.descriptor.fd >= 0) {
        pinLocked(f);
        return f.descriptor.fd;
    }
    // The folders from f up to its nearest open ancestor, opened downwards.
    std::vector<Folder*> chain{&f};
    while (chain.back()->parent && chain.back()->parent->descriptor.fd < 0)
        chain.push_back(chain.back()->parent);
    Folder* parent = chain.back()->parent;
    if (parent)
        pinLocked(*parent);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Folder& next = **it;
        if (!reserveLocked(lock, whenShort)) {
            if (parent)
                closeNowLocked(unpinLocked(*parent));
            errno = EMFILE;
            return -1;
        }
        const int parentFd = parent ? parent->descriptor.fd : AT_FDCWD;
        bool leaveAccessTime = leaveAccessTime_;
        lock.unlock();
        const int fd = openOne(parentFd, next, whenShort, leaveAccessTime);
        const int error = errno;
        lock.lock();
        leaveAccessTime_ = leaveAccessTime_ && leaveAccessTime;
        if (parent) {
            if (lastOfParent && parent == f.parent && fd >= 0)
                parent->retired = true;
            closeNowLocked(unpinLocked(*parent)); // the next step may wait for its slot
        }
        if (fd < 0) {
            budget_.giveLocked();
            errno = error;
            return -1;
        }
        if (next.descriptor.fd >= 0) { // another thread opened it meanwhile
            closeNowLocked(fd);
        } else {
            next.descriptor.fd = fd;
        }
        pinLocked(next);
        parent = &next;
    }
    return f.descriptor.fd;
}

// Opens f relative to its parent, without the lock; a folder read before
// must still be the same one. While the process has no descriptor left at
// all, closes a folder kept for later, or else waits or gives way.
// `leaveAccessTime` (see FolderOpener), read under the lock before and
// recorded there after.
int FolderDescriptors::openOne(int parentFd, Folder& f, WhenShort whenShort, bool& leaveAccessTime)
{
    auto open = [&] { return UniqueFd(FolderOpener::open(parentFd, f, leaveAccessTime)); };
    UniqueFd fd = whenShort == WhenShort::GiveWay ? open() : budget_.open(open, [] { return false; });
    // Overlays without unique inode numbers, FUSE and SMB may give a folder
    // another inode number once the kernel has let go of it.
    if (fd && f.identified && !isSameFolder(fd.get(), f.id, FolderMatch::RenumberingTolerated)) {
        fd.reset();
        errno = ESTALE; // another folder took its name
        return -1;
    }
    return fd.release();
}

FolderDescriptors::Reading FolderDescriptors::startReading(Folder& f, WhenShort whenShort)
{
    Reading reading;
    Guard lock(budget_.lock());
    const bool lastOfParent = f.parent && --f.parent->unopened == 0 && f.parent->found.empty();
    reading.lastOfParent = lastOfParent;
    if (whenShort == WhenShort::GiveWay) {
        budget_.readingStartedLocked();
        reading.counted = true;
    }
    Folder* parent = f.parent;
    if (!parent || parent->descriptor.fd < 0 || f.descriptor.fd >= 0) {
        lock.unlock();
        reading.pinned = true;
        reading.fd = pin(f, lastOfParent, whenShort);
        return reading;
    }
    pinLocked(*parent); // the parent stays open until f is read
    if (!reserveLocked(lock, whenShort)) {
        closeNowLocked(unpinLocked(*parent));
        reading.pinned = true; // as a failed pin: doneReading() has nothing to give back
        errno = EMFILE;
        return reading;
    }
    const int parentFd = parent->descriptor.fd;
    bool leaveAccessTime = leaveAccessTime_;
    lock.unlock();
    reading.fd = openOne(parentFd, f, whenShort, leaveAccessTime);
    if (!leaveAccessTime) {
        const int error = errno;
        lock.lock();
        leaveAccessTime_ = false;
        errno = error;
    }
    return reading;
}

void FolderDescriptors::doneReading(Folder& f, const Reading& reading, bool keep, bool givenBack)
{
    const int error = errno;
    {
        ClosedAfterwards closing(*this);
        Guard lock(budget_.lock());
        if (givenBack && f.parent)
            ++f.parent->unopened;
        if (reading.pinned) {
            if (reading.fd >= 0) {
                f.retired = f.retired || !keep;
                closing.add(unpinLocked(f));
            }
        } else {
            Folder& parent = *f.parent;
            if (reading.lastOfParent && reading.fd >= 0)
                parent.retired = true;
            closing.add(unpinLocked(parent));
            if (reading.fd < 0) {
                budget_.giveLocked();
            } else if (!keep) {
                closing.add(reading.fd);
            } else {
                f.descriptor.fd = reading.fd;
                makeIdleLocked(f);
            }
        }
        if (reading.counted)
            closing.endReadingLocked();
    }
    errno = error;
}

void FolderDescriptors::unpin(Folder& f, bool keep)
{
    ClosedAfterwards closing(*this);
    Guard lock(budget_.lock());
    f.retired = f.retired || !keep;
    closing.add(unpinLocked(f));
}

// Takes f's descriptor out of the books, still open and still counted.
int FolderDescriptors::detachLocked(Folder& f)
{
    budget_.unkeepLocked(f.descriptor);
    return std::exchange(f.descriptor.fd, -1);
}

void FolderDescriptors::closeNowLocked(int fd)
{
    if (fd < 0)
        return;
    ::close(fd);
    budget_.giveLocked();
}

void FolderDescriptors::ClosedAfterwards::endReadingLocked()
{
    if (count_ == 0)
        owner_.budget_.readingDoneLocked();
    else
        endsReading_ = true;
}

FolderDescriptors::ClosedAfterwards::~ClosedAfterwards()
{
    if (count_ == 0)
        return;
    for (std::size_t i = 0; i < count_; ++i)
        ::close(fds_[i]);
    Guard lock(owner_.budget_.lock());
    for (std::size_t i = 0; i < count_; ++i)
        owner_.budget_.giveLocked();
    if (endsReading_)
        owner_.budget_.readingDoneLocked();
}

void FolderDescriptors::forget(Folder& f)
{
    ClosedAfterwards closing(*this);
    Guard lock(budget_.lock());
    closing.add(detachLocked(f));
}

// A folder whose sub-folders are all open is kept only for its hits, which
// the copying thread may never need (their names decided by then, or staged
// ahead): it is closed before any folder that walkers still open sub-folders
// in, the one made idle last first, as it lies furthest ahead of the copying
// thread. The others are closed the least recently used first.
void FolderDescriptors::makeIdleLocked(Folder& f)
{
    budget_.keepLocked(f.descriptor, f.unopened == 0);
}

// A slot of the budget for a folder about to be opened: a free one, else one
// of a folder kept for later. The copying thread waits for one while a
// walker reads (it gives back what it holds soon) and else goes beyond the
// limit, the open telling whether there is room; a walker gives way.
bool FolderDescriptors::reserveLocked(Guard& lock, WhenShort whenShort)
{
    for (;;) {
        if (budget_.tryTakeLocked())
            return true;
        if (budget_.closeOneKeptLocked())
            continue;
        if (whenShort == WhenShort::GiveWay)
            return false;
        if (!budget_.othersReadingLocked()) {
            budget_.takeBeyondLimitLocked();
            return true;
        }
        budget_.waitLocked(lock, budget_.changesLocked());
    }
}

void FolderDescriptors::pinLocked(Folder& f)
{
    if (f.pins++ == 0)
        budget_.unkeepLocked(f.descriptor);
}

int FolderDescriptors::unpinLocked(Folder& f)
{
    if (--f.pins > 0)
        return -1;
    if (f.descriptor.fd >= 0 && f.retired)
        return detachLocked(f);
    if (f.descriptor.fd >= 0)
        makeIdleLocked(f);
    return -1;
}

} // namespace orvanta::fs
