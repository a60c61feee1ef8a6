/*
 * Keeps the parts of a walk in one ordered list and lets walker 0 copy only from its head, so
 * copies follow tree order whichever walker finishes first. Walkers report matches through found;
 * an idle one waits in next while busy ones are flagged to give up a part through offerSplit. One
 * mutex guards the list and the walker states, and the relaxed atomics are mere hints that spare
 * busy walkers the lock.
 */
#include "walk_tasks.h"

#include <fcntl.h>

#include <chrono>

namespace orvanta::fs {

namespace {

// Folders with matches, each holding an open descriptor, that may wait to be
// copied: a walker whose part is not next in line waits beyond the first
// limit, any other walker beyond the second.
constexpr std::size_t pendingLimit = 16;
// Higher, so that the part at the head can go on reporting when parts behind it have filled the
// first limit: theirs are not copied before it is done.
constexpr std::size_t headPendingLimit = 64;
// Waits also wake this often to notice a stop.
constexpr auto pollPeriod = std::chrono::milliseconds(10);

} // namespace

WalkTasks::WalkTasks(std::size_t walkers, CopyFn copy)
    : copy_(std::move(copy)), walkers_(walkers), splitWanted_(std::make_unique<std::atomic<bool>[]>(walkers))
{
}

WalkTasks::~WalkTasks() = default;

void WalkTasks::startWhole()
{
    std::lock_guard lock(mutex_);
    walkers_[0].task = order_.emplace(order_.end());
    walkers_[0].busy = true;
}

void WalkTasks::found(std::size_t walker, int folderFd, FoundItems items)
{
    items.folder = UniqueFd(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    const bool borrowed = !items.folder; // out of descriptors: copied before the walk goes on
    if (borrowed)
        items.borrowedFd = folderFd;
    std::unique_lock lock(mutex_);
    const TaskRef task = walkers_[walker].task;
    task->found.push_back(std::move(items));
    // This folder's number within its part: with a borrowed descriptor, the third report waits
    // until copied reaches 3, as the walker may not close the folder earlier.
    const std::size_t mine = ++task->reported;
    ++pending_;
    if (task == order_.begin())
        dueForCopy_.store(true, std::memory_order_relaxed);
    if (walker == 0)
        copyDueLocked(lock);
    else
        changed_.notify_all();
    auto mustWait = [&] {
        return pending_ >= (task == order_.begin() ? headPendingLimit : pendingLimit) || (borrowed && task->copied < mine);
    };
    while (mustWait()) {
        changed_.wait_for(lock, pollPeriod);
        if (walker == 0)
            copyDueLocked(lock);
    }
}

void WalkTasks::copyDue()
{
    if (!dueForCopy_.load(std::memory_order_relaxed))
        return;
    std::unique_lock lock(mutex_);
    copyDueLocked(lock);
}

// Copies from the head of the list; a part that is done leaves it.
void WalkTasks::copyDueLocked(std::unique_lock<std::mutex>& lock)
{
    while (!order_.empty()) {
        Task& head = order_.front();
        if (!head.found.empty()) {
            FoundItems items = std::move(head.found.front());
            head.found.pop_front();
            lock.unlock();
            // Dropped matches still leave the queue and lower pending_, or walkers waiting in
            // found would never go on.
            if (!dropRest_)
                copy_(items);
            // Closed before pending_ falls, so that the limits also bound the descriptors held
            // open.
            items.folder.reset();
            lock.lock();
            ++head.copied;
            --pending_;
            changed_.notify_all();
        } else if (head.done) {
            // Set only as the part leaves the list, so its own matches are still copied and just
            // the parts behind it are dropped.
            dropRest_ = dropRest_ || head.passedOver;
            order_.pop_front();
        } else {
            break;
        }
    }
    dueForCopy_.store(false, std::memory_order_relaxed);
}

void WalkTasks::passedOverForStop(std::size_t walker)
{
    std::lock_guard lock(mutex_);
    walkers_[walker].task->passedOver = true;
}

void WalkTasks::offerSplit(std::size_t walker, const std::function<std::optional<Subtree>()>& cut)
{
    std::lock_guard lock(mutex_);
    std::size_t thief = 0;
    auto waitingThief = [&] {
        for (thief = 0; thief < walkers_.size(); ++thief)
            if (walkers_[thief].waiting && !walkers_[thief].inbox)
                return true;
        return false;
    };
    if (!waitingThief()) {
        splitWanted_[walker].store(false, std::memory_order_relaxed);
        return;
    }
    // Runs with the mutex held, so cut must not call back into this object.
    std::optional<Subtree> part = cut();
    if (!part)
        return; // asked again after the next folder
    WalkerState& taker = walkers_[thief];
    // A later cut lands before an earlier one: A, C becomes A, B, C. Tree order therefore holds
    // only if each cut takes the last of what the giver has left.
    taker.task = order_.emplace(std::next(walkers_[walker].task));
    // Marked busy before the taker wakes; otherwise the giver could finish first, see all walkers
    // idle and end the walk with this part unread.
    taker.busy = true;
    taker.inbox = std::move(part);
    if (!waitingThief())
        splitWanted_[walker].store(false, std::memory_order_relaxed);
    changed_.notify_all();
}

std::optional<Subtree> WalkTasks::next(std::size_t walker, const std::function<bool()>& stopped)
{
    std::unique_lock lock(mutex_);
    WalkerState& me = walkers_[walker];
    if (me.busy) {
        me.task->done = true;
        me.busy = false;
        dueForCopy_.store(true, std::memory_order_relaxed);
        changed_.notify_all();
    }
    for (;;) {
        if (walker == 0)
            copyDueLocked(lock);
        if (me.inbox) {
            std::optional<Subtree> part = std::move(me.inbox);
            me.inbox.reset();
            me.waiting = false;
            return part;
        }
        // The mutex has been held since walker 0's last look at the list, so if all are idle,
        // every part was done and its list is empty.
        if (allIdle()) {
            me.waiting = false;
            changed_.notify_all();
            return std::nullopt;
        }
        me.waiting = true;
        if (!stopped())
            askForSplit(walker);
        changed_.wait_for(lock, pollPeriod);
    }
}

bool WalkTasks::allIdle() const
{
    for (const WalkerState& w : walkers_)
        if (w.busy)
            return false;
    return true;
}

void WalkTasks::askForSplit(std::size_t thief)
{
    for (std::size_t j = 0; j < walkers_.size(); ++j)
        if (j != thief && walkers_[j].busy && !walkers_[j].inbox)
            splitWanted_[j].store(true, std::memory_order_relaxed);
}

} // namespace orvanta::fs
