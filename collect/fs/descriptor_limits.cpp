#include "descriptor_limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace orvanta::fs {

namespace {

// Kept free for the standard streams, the toolkit and the libraries.
constexpr std::size_t reserved = 24;

} // namespace

DescriptorLimits descriptorLimitsFor(std::size_t openLimit)
{
    const std::size_t usable = openLimit > reserved + 12 ? openLimit - reserved : 12;
    DescriptorLimits limits;
    limits.copy = 4;
    limits.staged = std::clamp<std::size_t>(usable / 8, 1, 64);
    limits.walk = std::clamp<std::size_t>(usable / 4, 6, 96);
    return limits;
}

DescriptorLimits descriptorLimits()
{
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return descriptorLimitsFor(1024);
    return descriptorLimitsFor(static_cast<std::size_t>(rl.rlim_cur));
}

} // namespace orvanta::fs
