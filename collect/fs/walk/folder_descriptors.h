#pragma once

#include "fs/descriptor_budget.h"
#include "fs/walk/folder.h"
#include "fs/walk/folder_opener.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace orvanta::fs {

// The open folders of a walk, counted against the job's descriptor budget,
// which the copy shares. A folder's descriptor is kept while it may serve
// again (its sub-folders are opened relative to it, its matches are copied
// from it); when the budget is used up, the folder used least recently is
// closed and opened again by name when it is needed, from its nearest open
// ancestor, and only if it is still the very folder that was read. The
// copying thread that finds every descriptor in use waits for one; a walker
// gives way: nothing is skipped for want of descriptors. The folders it
// keeps open for later are the budget's to close.
class FolderDescriptors {
public:
    explicit FolderDescriptors(DescriptorBudget& budget);
    FolderDescriptors(const FolderDescriptors&) = delete;
    FolderDescriptors& operator=(const FolderDescriptors&) = delete;

    // What a thread does when the process has no descriptor left at all. The
    // copying thread waits until it gets one; a walker reading ahead gives
    // way at once (EMFILE), so that it holds nothing the copying thread needs.
    enum class WhenShort : std::uint8_t { Wait, GiveWay };

    // The open folder f, kept open until unpin(f). On failure -1, with errno
    // set (ESTALE when the folder found under that name is another one).
    // `lastOfParent`: f is the last sub-folder of its parent to be opened, so
    // the parent's descriptor is of no more use once f is open.
    int pin(Folder& f, bool lastOfParent = false, WhenShort whenShort = WhenShort::Wait);
    // `keep`: whether f's descriptor may serve again; otherwise it is closed.
    void unpin(Folder& f, bool keep = true);
    // Closes f's descriptor for good; f is unpinned and about to go away.
    void forget(Folder& f);

    // For the one thread that reads f for the first time: f open (or -1 with
    // errno set) until doneReading(). Only this thread knows f's descriptor
    // meanwhile, so it is kept out of the shared books until then.
    struct Reading {
        int fd = -1;
        bool pinned = false; // opened through pin(): a chain of ancestors was opened again
        bool lastOfParent = false;
        bool counted = false; // a worker reading ahead: counted by the budget as reading
    };
    // The parent's descriptor serves its sub-folders; once the last of them
    // is open, and the parent has nothing to copy, it is closed.
    Reading startReading(Folder& f, WhenShort whenShort);
    // `keep`: whether f's descriptor may serve again; otherwise it is closed.
    // `givenBack`: f was not opened for want of descriptors and will be
    // opened later.
    void doneReading(Folder& f, const Reading& reading, bool keep, bool givenBack = false);

    std::size_t limit() const { return budget_.limit(); }
    DescriptorBudget& budget() const { return budget_; }

private:
    using Guard = DescriptorBudget::Guard;

    // Descriptors taken out of the books under the lock, closed when this
    // goes out of scope: declared before the lock guard, after it is
    // released, so that other threads do not wait for the file system to
    // let go of a folder. Their slots are given back, and a worker's reading
    // ends, only once they are closed, under the lock taken again: a thread
    // short of descriptors that finds no worker reading and nothing to close
    // gives up, so the descriptors must be free by then. A folder done with
    // frees at most itself and its parent.
    class ClosedAfterwards {
    public:
        explicit ClosedAfterwards(FolderDescriptors& owner) : owner_(owner) {}
        ~ClosedAfterwards();
        void add(int fd)
        {
            if (fd < 0)
                return;
            assert(count_ < std::size(fds_));
            fds_[count_++] = fd;
        }
        // With the lock held: a worker's reading ends, now when there is
        // nothing to close, else once it is closed.
        void endReadingLocked();

    private:
        FolderDescriptors& owner_;
        int fds_[2] = {};
        std::size_t count_ = 0;
        bool endsReading_ = false;
    };

    int openOne(int parentFd, Folder& f, WhenShort whenShort, bool& leaveAccessTime);
    bool reserveLocked(Guard& lock, WhenShort whenShort);
    void pinLocked(Folder& f);
    [[nodiscard]] int unpinLocked(Folder& f); // a descriptor to close once the lock is released, or -1
    [[nodiscard]] int detachLocked(Folder& f);
    void closeNowLocked(int fd);
    void makeIdleLocked(Folder& f);

    // Counts every descriptor of a folder, open or being opened, and keeps
    // those open and unpinned (see makeIdleLocked()); its lock guards the
    // folders' unopened, descriptor, pins and retired fields and
    // leaveAccessTime_.
    DescriptorBudget& budget_;
    // Whether folders are opened leaving their access time (FolderOpener).
    bool leaveAccessTime_ = true;
};

} // namespace orvanta::fs
