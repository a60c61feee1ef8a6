#pragma once

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvanta::fs {

// Tells a file system whose listings wait for round trips (a network share,
// FUSE, a busy disk) from one whose listings were held up now and then (a
// thread that waited for a core, a block read from the disk): the first makes
// nearly every listing slow, the second only a few.
class ListingLatency {
public:
    static constexpr auto slowListing = std::chrono::milliseconds(1);
    static constexpr std::size_t judged = 16; // the latest listings looked at
    static constexpr int slowOfJudged = 12;   // how many of them must be slow

    // Notes one listing; true when most of the latest ones were slow.
    bool note(std::chrono::steady_clock::duration took)
    {
        recent_ = static_cast<std::uint16_t>((recent_ << 1) | (took > slowListing ? 1u : 0u));
        return ++noted_ >= judged && std::popcount(recent_) >= slowOfJudged;
    }

private:
    std::uint16_t recent_ = 0; // a bit for each of the latest: whether it was slow
    std::size_t noted_ = 0;
};

} // namespace orvanta::fs
