#pragma once

#include <cerrno>
#include <condition_variable>
#include <pthread.h>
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
// (the walk's folders kept for their sub-folders and copies, the folders
// kept for copies made ahead, the copies waiting to be published). Asked on
// the copying thread only: it alone opens through the budget, the workers
// of the walk's pool give way.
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
// Shared by the workers of the walk's pool and the copier. Its counts, and
// the books of the walk's open folders (FolderDescriptors), are kept under
// its one lock, held for a few steps at a time at every folder; the threads
// that wait for a slot wait on its one condition. A keeper is never called
// with the lock held.
class DescriptorBudget {
public:
    // Held for a few list operations at a time by every reading thread: it
    // spins a moment before it sleeps.
    class Lock {
    public:
        Lock();
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        void lock() { ::pthread_mutex_lock(&mutex_); }
        void unlock() { ::pthread_mutex_unlock(&mutex_); }

    private:
        pthread_mutex_t mutex_;
    };
    using Guard = std::unique_lock<Lock>;

    explicit DescriptorBudget(std::size_t limit);
    DescriptorBudget(const DescriptorBudget&) = delete;
    DescriptorBudget& operator=(const DescriptorBudget&) = delete;

    // Set before any thread uses the budget.
    void addKeeper(DescriptorKeeper& keeper) { keepers_.push_back(&keeper); }

    Lock& lock() { return lock_; }
    std::size_t limit();

    // The steps below are taken with the lock held.
    // A slot for a counted descriptor, if one is free.
    bool tryTakeLocked();
    // A slot beyond the limit, for a thread that cannot wait (nobody else
    // would give one back); the open itself tells whether there is room.
    void takeBeyondLimitLocked() { ++held_; }
    // A counted descriptor is closed (or about to be, once the lock is
    // released), or its open failed.
    void giveLocked();
    // A counted descriptor became closable by its keeper.
    void keptLocked() { changedLocked(); }
    // A worker of the pool begins or ends reading a folder: while one reads,
    // the descriptors it holds come back soon, and waiting for them makes
    // sense. Workers never wait while they hold a counted descriptor.
    void readingStartedLocked() { ++reading_; }
    void readingDoneLocked();
    bool othersReadingLocked() const { return reading_ > 0; }
    // Where things stand, for a wait: the number of changes so far.
    std::uint64_t changesLocked() const { return changes_; }
    // Waits until a change after `seen`.
    void waitLocked(Guard& guard, std::uint64_t seen);

    void give();
    std::uint64_t changes();
    void waitForChangeSince(std::uint64_t seen);
    // Wakes every thread waiting for a change (the walk is ending).
    void wakeAll();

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
    void changedLocked();

    std::vector<DescriptorKeeper*> keepers_; // written before the threads start
    Lock lock_;
    std::condition_variable_any changed_; // a change: a slot given back, a descriptor made closable
    // Under lock_.
    std::size_t limit_;
    std::size_t held_ = 0;      // counted descriptors open or being opened
    std::size_t reading_ = 0;   // workers reading a folder
    std::uint64_t changes_ = 0; // slots given back, descriptors made closable
    unsigned waiting_ = 0;      // threads waiting on changed_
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
