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
    std::lock_guard lock(mutex_);
    return limit_;
}

bool DescriptorBudget::tryTake()
{
    std::lock_guard lock(mutex_);
    if (held_ >= limit_)
        return false;
    ++held_;
    return true;
}

void DescriptorBudget::takeBeyondLimit()
{
    std::lock_guard lock(mutex_);
    ++held_;
}

// Applies `change` to the counts and wakes every thread waiting for a change.
template <typename Change>
void DescriptorBudget::changeAndWake(Change change)
{
    {
        std::lock_guard lock(mutex_);
        change();
        ++changes_;
    }
    changed_.notify_all();
}

void DescriptorBudget::give()
{
    changeAndWake([this] { --held_; });
}

void DescriptorBudget::kept()
{
    changeAndWake([] {});
}

void DescriptorBudget::wakeAll()
{
    changeAndWake([] {});
}

void DescriptorBudget::readingStarted()
{
    std::lock_guard lock(mutex_);
    ++reading_;
}

void DescriptorBudget::readingDone()
{
    changeAndWake([this] { --reading_; });
}

bool DescriptorBudget::othersReading() const
{
    std::lock_guard lock(mutex_);
    return reading_ > 0;
}

std::uint64_t DescriptorBudget::changes() const
{
    std::lock_guard lock(mutex_);
    return changes_;
}

void DescriptorBudget::waitForChangeSince(std::uint64_t seen)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return changes_ != seen; });
}

bool DescriptorBudget::makeRoom(const std::function<bool()>& letGo, std::uint64_t before)
{
    for (DescriptorKeeper* keeper : keepers_)
        if (keeper->closeOneKept())
            return true;
    if (letGo && letGo())
        return true;
    std::unique_lock lock(mutex_);
    // Out of descriptors with room left in the budget: others hold more
    // than it allowed for. The walk keeps no more than it holds now.
    if (held_ < limit_)
        limit_ = std::max(held_, smallestLimit);
    // Only a walker in the middle of a folder gives back what it holds
    // without being asked; with none, and nothing given back since the
    // open failed, no room can come.
    if (reading_ == 0 && changes_ == before)
        return false;
    changed_.wait(lock, [&] { return changes_ != before; });
    return true;
}

} // namespace orvanta::fs
