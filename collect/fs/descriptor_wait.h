#pragma once

#include <cerrno>
#include <chrono>
#include <thread>

namespace orvanta::fs {

// Whether a call failed only because the process, or the system, has no
// descriptor left.
inline bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

// Opens with `open`. While that fails only for want of a descriptor,
// `freeOne` is asked to close something kept for later (or else the thread
// waits a moment) and it opens again: nothing is given up for want of a
// descriptor unless none comes free for long, or `stopped` says so. errno is
// that of the last try.
template <typename Open, typename FreeOne, typename Stopped>
auto openWhenDescriptorFree(Open open, FreeOne freeOne, Stopped stopped)
{
    auto opened = open();
    if (opened || !outOfDescriptors(errno))
        return opened;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!opened && outOfDescriptors(errno) && !stopped() && std::chrono::steady_clock::now() < giveUp) {
        if (!freeOne())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        opened = open();
    }
    return opened;
}

} // namespace orvanta::fs
