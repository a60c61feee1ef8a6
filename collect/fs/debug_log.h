#pragma once

#include <string_view>

namespace orvanta::fs {

// Where this layer writes what a developer may want to read afterwards (what
// a clean-up left in place, and why). The program chooses the sink while no
// job runs (before the first one starts): the threads of a job only read it,
// and the thread that starts them has written it before. Until then nothing
// is written.
using DebugSink = void (*)(std::string_view line);

inline DebugSink debugSink = nullptr;

inline void setDebugSink(DebugSink sink)
{
    debugSink = sink;
}

// Whether a line would go anywhere: lines cost nothing to leave unwritten.
inline bool debugLogging()
{
    return debugSink != nullptr;
}

inline void debugLog(std::string_view line)
{
    if (const DebugSink sink = debugSink)
        sink(line);
}

} // namespace orvanta::fs
