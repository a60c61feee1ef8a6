#pragma once

#include <cerrno>
#include <condition_variable>
#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orvanta::fs {

// Whether a call failed only because the process, or the system, has no
// descriptor left.
inline bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

// The descriptors of one job, with one owner: every descriptor kept open for
// later (the walk's folders no thread uses now) is counted against its limit
// and listed here, and the budget alone closes one when a slot is needed.
// Every other open of the job goes through open(), which meets a process
// out of descriptors in one way: close a descriptor kept for later, else
// wait until a counted descriptor is given back or becomes closable, while a
// worker of the walk holds some; else fail (EMFILE), and the caller may let
// go of something of its own and try again (openCounted). An EMFILE while
// the limit had room means that descriptors were taken outside the budget:
// the limit shrinks to what is held, so that the walk keeps fewer folders
// from then on.
//
// Shared by the workers of the walk's pool and the copier. Its counts, its
// list of kept descriptors and the books of the walk's open folders
// (FolderDescriptors) are kept under its one lock, held for a few steps at a
// time at every folder; the threads that wait for a slot wait on its one
// condition. Nothing is called back from inside it.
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

    // A counted descriptor kept open for later, which the budget may close
    // when a slot is needed (then fd becomes -1). Lives in its holder; its
    // fields are under the lock.
    struct Kept {
        int fd = -1;
        bool listed = false; // closable now: in the budget's list
        Kept* prev = nullptr;
        Kept* next = nullptr;
    };

    explicit DescriptorBudget(std::size_t limit);
    ~DescriptorBudget(); // closes what is still kept
    DescriptorBudget(const DescriptorBudget&) = delete;
    DescriptorBudget& operator=(const DescriptorBudget&) = delete;

    Lock& lock() { return lock_; }
    std::size_t limit();

    // The steps below are taken with the lock held.
    // A slot for a counted descriptor, if one is free.
    bool tryTakeLocked();
    // A slot beyond the limit, for a thread that cannot wait (nobody else
    // would give one back); the open itself tells whether there is room.
    void takeBeyondLimitLocked() { ++held_; }
    // A counted descriptor is closed, or its open failed.
    void giveLocked();
    // `kept`, counted, becomes closable: among the first to be closed, or
    // else the last.
    void keepLocked(Kept& kept, bool closeFirst);
    // `kept` is in use again, or about to be closed by its holder.
    void unkeepLocked(Kept& kept);
    // Closes the first descriptor kept for later; false when none is kept.
    bool closeOneKeptLocked();
    // Counts `kept`, open elsewhere, and makes it closable.
    void keep(Kept& kept);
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

    std::uint64_t changes();
    void waitForChangeSince(std::uint64_t seen);
    // Wakes every thread waiting for a change (the walk is ending).
    void wakeAll();

    // Opens with `open` (a call returning a descriptor holder that converts
    // to bool, with errno set on failure). While the process is out of
    // descriptors it makes room as said above; it gives up, errno EMFILE,
    // when no room can come: nothing kept and no worker reading, or
    // `stopped` says so.
    template <typename Open, typename Stopped> auto open(Open open, Stopped stopped)
    {
        std::uint64_t before = changes();
        auto opened = open();
        while (!opened && outOfDescriptors(errno) && !stopped() && makeRoom(before)) {
            before = changes();
            opened = open();
        }
        return opened;
    }

private:
    // `before`: the changes seen before the open that failed.
    bool makeRoom(std::uint64_t before);
    void changedLocked();

    Lock lock_;
    std::condition_variable_any changed_; // a change: a slot given back, a descriptor made closable
    // Under lock_.
    std::size_t limit_;
    std::size_t held_ = 0;      // counted descriptors open or being opened
    std::size_t reading_ = 0;   // workers reading a folder
    std::uint64_t changes_ = 0; // slots given back, descriptors made closable
    unsigned waiting_ = 0;      // threads waiting on changed_
    // Kept for later, the first to be closed first.
    Kept* firstKept_ = nullptr;
    Kept* lastKept_ = nullptr;
};

// Opens with `open` through `budget`, or directly where there is none. Where
// the process stays out of descriptors, the caller lets go of something of
// its own (`letGo`: false when it has nothing to let go of) and tries again.
template <typename Open, typename Stopped, typename LetGo>
auto openCounted(DescriptorBudget* budget, Open open, Stopped stopped, LetGo letGo)
{
    auto once = [&] { return budget ? budget->open(open, stopped) : open(); };
    auto opened = once();
    while (!opened && outOfDescriptors(errno) && !stopped() && letGo())
        opened = once();
    return opened;
}

template <typename Open, typename Stopped> auto openCounted(DescriptorBudget* budget, Open open, Stopped stopped)
{
    return openCounted(budget, open, stopped, [] { return false; });
}

} // namespace orvanta::fs
