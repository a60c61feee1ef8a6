#include "fs/descriptor_budget.h"

#include <algorithm>

namespace orvanta::fs {

namespace {

// A copier reading a folder holds its parent and the folder; below that the
// walk cannot go on.
constexpr std::size_t smallestLimit = 3;

} // namespace

DescriptorBudget::DescriptorBudget(std::size_t limit) : limit_(std::max(limit, smallestLimit)) {}

std::size_t DescriptorBudget::limit() const
{
    return limit_.load();
}

bool DescriptorBudget::tryTake()
{
    std::size_t held = held_.load();
    do {
        if (held >= limit_.load())
            return false;
    } while (!held_.compare_exchange_weak(held, held + 1));
    return true;
}

void DescriptorBudget::takeBeyondLimit()
{
    held_.fetch_add(1);
}

// Counts a change and wakes the threads waiting for one. Sequentially
// consistent with waitLocked: either the waiter sees the change before it
// sleeps, or this sees the waiter and wakes it under the lock.
void DescriptorBudget::changed()
{
    changes_.fetch_add(1);
    if (waiting_.load() == 0)
        return;
    {
        std::lock_guard lock(mutex_);
    }
    changed_.notify_all();
}

void DescriptorBudget::waitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t seen)
{
    waiting_.fetch_add(1);
    changed_.wait(lock, [&] { return changes_.load() != seen; });
    waiting_.fetch_sub(1);
}

void DescriptorBudget::give()
{
    held_.fetch_sub(1);
    changed();
}

void DescriptorBudget::kept()
{
    changed();
}

void DescriptorBudget::wakeAll()
{
    changed();
}

void DescriptorBudget::readingStarted()
{
    reading_.fetch_add(1);
}

void DescriptorBudget::readingDone()
{
    reading_.fetch_sub(1);
    changed();
}

bool DescriptorBudget::othersReading() const
{
    return reading_.load() > 0;
}

std::uint64_t DescriptorBudget::changes() const
{
    return changes_.load();
}

void DescriptorBudget::waitForChangeSince(std::uint64_t seen)
{
    std::unique_lock lock(mutex_);
    waitLocked(lock, seen);
}

bool DescriptorBudget::makeRoom(const std::function<bool()>& letGo, std::uint64_t before)
{
    for (DescriptorKeeper* keeper : keepers_)
        if (keeper->closeOneKept())
            return true;
    if (letGo && letGo())
        return true;
    // Out of descriptors with room left in the budget: others hold more
    // than it allowed for. The walk keeps no more than it holds now.
    std::size_t limit = limit_.load();
    for (std::size_t held = held_.load(); held < limit;)
        if (limit_.compare_exchange_weak(limit, std::max(held, smallestLimit)))
            break;
    // Only a walker in the middle of a folder gives back what it holds
    // without being asked; with none, and nothing given back since the
    // open failed, no room can come.
    std::unique_lock lock(mutex_);
    if (reading_.load() == 0 && changes_.load() == before)
        return false;
    waitLocked(lock, before);
    return true;
}

} // namespace orvanta::fs
