#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

// Opens descriptors until none is left under the process's limit, then
// closes `free` of them: exactly `free` are left, whatever the process
// inherited. The caller closes the others when it no longer needs them held.
inline std::vector<int> holdAllBut(std::size_t free)
{
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    for (std::size_t i = 0; i < free && !held.empty(); ++i) {
        ::close(held.back());
        held.pop_back();
    }
    return held;
}
