#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace orvanta::fs {

// Whether a call failed only because the process, or the system, has no
// descriptor left.
inline bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

// Someone who keeps descriptors open for later and can close one on request
// (the walk's folders kept for their sub-folders and copies, the copies
// waiting to be published). Asked on the copying thread only: it alone opens
// through the budget, the walkers and the threads copying ahead give way.
class DescriptorKeeper {
public:
    // Closes one descriptor kept for later; false when none is kept.
    virtual bool closeOneKept() = 0;

protected:
    ~DescriptorKeeper() = default;
};

// The descriptors of one job, with one owner: the walk's folders are counted
// against its limit (take, give); every other open of the job goes through
// open(), which copes with a process out of descriptors in one way: ask the
// keepers to close a descriptor kept for later, else let go of something of
// the caller's own, else wait until a counted descriptor is given back or a
// folder becomes closable. An EMFILE while the limit had room means that
// descriptors were taken outside the budget: the limit shrinks to what is
// held, so that the walk keeps fewer folders from then on.
//
// Shared by the walkers, the copier and the threads that copy ahead. The
// counts are atomics, changed without a lock at every folder; mutex_ only
// pairs with changed_ for the threads that wait, and is taken after a
// keeper's own lock and never held while a keeper is called.
class DescriptorBudget {
public:
    explicit DescriptorBudget(std::size_t limit);
    DescriptorBudget(const DescriptorBudget&) = delete;
    DescriptorBudget& operator=(const DescriptorBudget&) = delete;

    // Set before any thread uses the budget.
    void addKeeper(DescriptorKeeper& keeper) { keepers_.push_back(&keeper); }

    std::size_t limit() const;

    // A slot for a counted descriptor, if one is free.
    bool tryTake();
    // A slot beyond the limit, for a thread that cannot wait (nobody else
    // would give one back); the open itself tells whether there is room.
    void takeBeyondLimit();
    // A counted descriptor was closed, or its open failed.
    void give();
    // A counted descriptor became closable by its keeper.
    void kept();
    // Wakes every thread waiting for a change (the walk is ending).
    void wakeAll();

    // A walker reading ahead begins or ends a folder: while one reads, the
    // descriptors it holds come back soon, and waiting for them makes sense.
    // Walkers never wait while they hold a counted descriptor.
    void readingStarted();
    void readingDone();
    bool othersReading() const;

    // Where things stand, for a wait: the number of changes so far.
    std::uint64_t changes() const;
    // Waits until a change after `seen`.
    void waitForChangeSince(std::uint64_t seen);

    // Opens with `open` (a call returning a descriptor holder that converts
    // to bool, with errno set on failure). While the process is out of
    // descriptors it makes room as said above, `letGo` being asked (once) to
    // let go of something of the caller's own; it gives up, errno EMFILE,
    // only when no room can ever come: nothing counted is held and nothing
    // can be let go of, or `stopped` says so.
    template <typename Open, typename Stopped>
    auto open(Open open, Stopped stopped, const std::function<bool()>& letGo = {})
    {
        std::uint64_t before = changes();
        auto opened = open();
        while (!opened && outOfDescriptors(errno) && !stopped() && makeRoom(letGo, before)) {
            before = changes();
            opened = open();
        }
        return opened;
    }

private:
    // `before`: the changes seen before the open that failed.
    bool makeRoom(const std::function<bool()>& letGo, std::uint64_t before);
    void changed();
    void waitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t seen);

    std::vector<DescriptorKeeper*> keepers_; // written before the threads start
    std::atomic<std::size_t> limit_;
    std::atomic<std::size_t> held_{0};      // counted descriptors open or being opened
    std::atomic<std::size_t> reading_{0};   // walkers reading a folder
    std::atomic<std::uint64_t> changes_{0}; // slots given back, descriptors made closable
    std::atomic<unsigned> waiting_{0};      // threads in changed_.wait; raised under mutex_
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Opens with `open` through `budget`, or directly where there is none
// (`letGo` still being asked once when the process is out of descriptors).
template <typename Open, typename Stopped>
auto openCounted(DescriptorBudget* budget, Open open, Stopped stopped, const std::function<bool()>& letGo = {})
{
    if (budget)
        return budget->open(open, stopped, letGo);
    auto opened = open();
    if (!opened && outOfDescriptors(errno) && !stopped() && letGo && letGo())
        opened = open();
    return opened;
}

} // namespace orvanta::fs
