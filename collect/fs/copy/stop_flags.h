#pragma once

#include "fs/copy/copy_meter.h"

#include <atomic>

namespace orvanta::fs {

// The flags that abandon a copy in progress: the job's Stop and quitting.
// Either may be absent. They travel with every copy, and so does the meter
// it counts its data on (absent too, unless something shows progress).
struct StopFlags {
    const std::atomic<bool>* abandon = nullptr;
    const std::atomic<bool>* stop = nullptr;
    CopyMeter* meter = nullptr;

    bool raised() const
    {
        return (abandon && abandon->load(std::memory_order_relaxed)) || (stop && stop->load(std::memory_order_relaxed));
    }
};

} // namespace orvanta::fs
