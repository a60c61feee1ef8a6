#pragma once

#include "stop_flags.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace orvanta::fs {

// Opens with `open`. While that fails only because the process has no
// descriptor left, `freeOne` is asked to close something kept for later (or
// else the thread waits a moment) and it opens again: nothing is given up for
// want of a descriptor unless none comes free for long, or a stop flag is
// raised. errno is that of the last try.
template <typename Open>
auto openWhenDescriptorFree(Open open, const StopFlags& stop, const std::function<bool()>& freeOne)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto opened = open();
    while (!opened && (errno == EMFILE || errno == ENFILE) && !stop.raised()
           && std::chrono::steady_clock::now() < giveUp) {
        if (!freeOne || !freeOne())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        opened = open();
    }
    return opened;
}

} // namespace orvanta::fs
