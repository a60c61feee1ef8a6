#include "fs/descriptor_budget.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace orvanta::fs {

namespace {

// A copier reading a folder holds its parent and the folder; below that the
// walk cannot go on.
constexpr std::size_t smallestLimit = 3;

} // namespace

DescriptorBudget::Lock::Lock()
{
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    ::pthread_mutex_init(&mutex_, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
}

DescriptorBudget::Lock::~Lock()
{
    ::pthread_mutex_destroy(&mutex_);
}

DescriptorBudget::DescriptorBudget(std::size_t limit) : limit_(std::max(limit, smallestLimit)) {}

DescriptorBudget::~DescriptorBudget()
{
    std::lock_guard guard(lock_);
    while (closeOneKeptLocked()) {}
}

void DescriptorBudget::keepLocked(Kept& kept, bool closeFirst)
{
    kept.prev = closeFirst ? nullptr : lastKept_;
    kept.next = kept.prev ? kept.prev->next : firstKept_;
    (kept.prev ? kept.prev->next : firstKept_) = &kept;
    (kept.next ? kept.next->prev : lastKept_) = &kept;
    kept.listed = true;
    changedLocked();
}

void DescriptorBudget::unkeepLocked(Kept& kept)
{
    if (!kept.listed)
        return;
    (kept.prev ? kept.prev->next : firstKept_) = kept.next;
    (kept.next ? kept.next->prev : lastKept_) = kept.prev;
    kept.prev = kept.next = nullptr;
    kept.listed = false;
}

bool DescriptorBudget::closeOneKeptLocked()
{
    Kept* first = firstKept_;
    if (!first)
        return false;
    unkeepLocked(*first);
    ::close(std::exchange(first->fd, -1));
    giveLocked();
    return true;
}

void DescriptorBudget::keep(Kept& kept)
{
    std::lock_guard guard(lock_);
    takeBeyondLimitLocked();
    keepLocked(kept, false);
}

std::size_t DescriptorBudget::limit()
{
    std::lock_guard guard(lock_);
    return limit_;
}

bool DescriptorBudget::tryTakeLocked()
{
    if (held_ >= limit_)
        return false;
    ++held_;
    return true;
}

// Counts a change and wakes the threads waiting for one.
void DescriptorBudget::changedLocked()
{
    ++changes_;
    if (waiting_ > 0)
        changed_.notify_all();
}

void DescriptorBudget::giveLocked()
{
    --held_;
    changedLocked();
}

void DescriptorBudget::readingDoneLocked()
{
    --reading_;
    changedLocked();
}

void DescriptorBudget::waitLocked(Guard& guard, std::uint64_t seen)
{
    ++waiting_;
    changed_.wait(guard, [&] { return changes_ != seen; });
    --waiting_;
}

std::uint64_t DescriptorBudget::changes()
{
    std::lock_guard guard(lock_);
    return changes_;
}

void DescriptorBudget::waitForChangeSince(std::uint64_t seen)
{
    Guard guard(lock_);
    waitLocked(guard, seen);
}

void DescriptorBudget::wakeAll()
{
    std::lock_guard guard(lock_);
    changedLocked();
}

bool DescriptorBudget::makeRoom(std::uint64_t before)
{
    Guard guard(lock_);
    // Out of descriptors with room left in the budget: others hold more
    // than it allowed for. The walk keeps no more than it holds now.
    if (held_ < limit_)
        limit_ = std::max(held_, smallestLimit);
    if (closeOneKeptLocked())
        return true;
    // Only a worker in the middle of a folder gives back what it holds
    // without being asked; with none, and nothing given back since the
    // open failed, no room can come.
    if (reading_ == 0 && changes_ == before)
        return false;
    waitLocked(guard, before);
    return true;
}

} // namespace orvanta::fs
