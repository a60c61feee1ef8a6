#pragma once

#include <atomic>
#include <string_view>

namespace orvanta::fs {

// Where this layer writes what a developer may want to read afterwards (what
// a clean-up left in place, and why). The program chooses the sink once,
// before any job starts; until then nothing is written.
using DebugSink = void (*)(std::string_view line);

inline std::atomic<DebugSink> debugSink{nullptr};

inline void setDebugSink(DebugSink sink)
{
    debugSink.store(sink);
}

// Whether a line would go anywhere: lines cost nothing to leave unwritten.
inline bool debugLogging()
{
    return debugSink.load(std::memory_order_relaxed) != nullptr;
}

inline void debugLog(std::string_view line)
{
    if (const DebugSink sink = debugSink.load(std::memory_order_relaxed))
        sink(line);
}

} // namespace orvanta::fs
