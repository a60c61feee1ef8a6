#pragma once

#include <cstddef>

namespace orvanta::fs {

// How many descriptors each part of a job may hold at once. Together they stay
// well under the process's limit (RLIMIT_NOFILE, 256 by default on macOS), so
// that the window, the toolkit and the libraries keep room of their own.
struct DescriptorLimits {
    std::size_t walk;   // open folders of the walkers, the read-ahead included
    std::size_t staged; // finished copies waiting to be published
    std::size_t copy;   // the copy in progress, a folder copy at any depth included
    std::size_t ahead;  // copies staged ahead of the copier, and their folders; 0: none
};

// The limits for what the process's RLIMIT_NOFILE leaves free now.
DescriptorLimits descriptorLimits();
// The same for a given number of free descriptors.
DescriptorLimits descriptorLimitsFor(std::size_t freeDescriptors);

} // namespace orvanta::fs
