#include "copy_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvanta::fs {

static struct timespec accessTime(const struct stat& st)
{
#if defined(__APPLE__)
    return st.st_atimespec;
#else
    return st.st_atim;
#endif
}

static struct timespec modificationTime(const struct stat& st)
{
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

void applyMetadata(int fd, const struct stat& st)
{
    const struct timespec times[2] = {accessTime(st), modificationTime(st)};
    ::fchmod(fd, keptMode(st));
    ::futimens(fd, times);
}

bool flushFiles(int dirFd, const int* fds, std::size_t count)
{
#if defined(__linux__)
    (void)fds;
    (void)count;
    return ::syncfs(dirFd) == 0;
#else
    (void)dirFd;
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) {
#if defined(F_FULLFSYNC)
        if (::fcntl(fds[i], F_FULLFSYNC) == 0)
            continue;
#endif
        ok = ::fsync(fds[i]) == 0 && ok;
    }
    return ok;
#endif
}

} // namespace orvanta::fs
