#pragma once

#include <atomic>

namespace orvanta::fs {

// The flags that abandon a copy in progress: the job's Stop and quitting.
// Either may be absent.
struct StopFlags {
    const std::atomic<bool>* abandon = nullptr;
    const std::atomic<bool>* stop = nullptr;

    bool raised() const
    {
        return (abandon && abandon->load(std::memory_order_relaxed)) || (stop && stop->load(std::memory_order_relaxed));
    }
};

} // namespace orvanta::fs
