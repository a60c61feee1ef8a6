#pragma once

#include <atomic>
#include <cstdint>

namespace orvanta::fs {

// How far a job's copies have come, for a progress display on another
// thread: the threads that copy add to it, the display only reads it.
struct CopyMeter {
    std::atomic<std::uint64_t> bytes{0}; // data moved into copies, those abandoned later included
    std::atomic<std::uint64_t> items{0}; // items published
};

} // namespace orvanta::fs
