#include "fs/descriptor_limits.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace orvanta::fs {

namespace {

// Kept free for the standard streams, the toolkit and the libraries.
constexpr std::size_t reserved = 24;

} // namespace

DescriptorLimits descriptorLimitsFor(std::size_t openLimit)
{
    // With few free, half of them is kept back instead; the budget shrinks
    // should the rest of the process take more.
    const std::size_t usable = openLimit > 2 * reserved ? openLimit - reserved : openLimit / 2;
    DescriptorLimits limits;
    limits.copy = 4;
    limits.staged = std::clamp<std::size_t>(usable / 8, 1, 64);
    limits.walk = std::clamp<std::size_t>(usable / 4, std::min<std::size_t>(usable, 6), 256);
    // Too few to stage a handful of copies at once: the copier copies alone.
    limits.ahead = usable / 4 >= 16 ? std::min<std::size_t>(usable / 4, 160) : 0;
    return limits;
}

// Descriptors the process holds now (the listing's own included), or 0 when
// they cannot be counted.
static std::size_t openDescriptors()
{
    DIR* dir = ::opendir("/dev/fd");
    if (!dir)
        return 0;
    std::size_t count = 0;
    while (::readdir(dir))
        ++count;
    ::closedir(dir);
    return count > 2 ? count - 2 : 0; // without "." and ".."
}

DescriptorLimits descriptorLimits()
{
    struct rlimit rl {};
    std::size_t limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = static_cast<std::size_t>(rl.rlim_cur);
    // What the rest of the process already holds is not ours to share out.
    const std::size_t held = std::min(openDescriptors(), limit);
    return descriptorLimitsFor(limit - held);
}

} // namespace orvanta::fs
