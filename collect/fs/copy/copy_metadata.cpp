#include "fs/copy/copy_metadata.h"

#include "fs/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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

// The process's umask, read without changing it (umask() would, for a
// moment, for every thread); none where it cannot be read.
static mode_t readUmask()
{
    mode_t mask = 07777;
#if defined(__linux__)
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[128];
        unsigned value = 0;
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        std::fclose(status);
    }
#endif
    return mask;
}

Outcome applyMetadata(int fd, const struct stat& st, mode_t madeWith)
{
    static const mode_t umask = readUmask(); // set once by the program's start, never by the engine
    const struct timespec times[2] = {accessTime(st), modificationTime(st)};
    Outcome applied;
    if ((madeWith == 0 || (madeWith & ~umask) != keptMode(st)) && ::fchmod(fd, keptMode(st)) != 0)
        applied = Failure::ofErrno(Side::Destination);
    if (::futimens(fd, times) != 0 && applied)
        applied = Failure::ofErrno(Side::Destination);
    return applied;
}

Outcome applyLinkTimes(int dirFd, const char* name, const struct stat& st)
{
    const struct timespec times[2] = {accessTime(st), modificationTime(st)};
    if (::utimensat(dirFd, name, times, AT_SYMLINK_NOFOLLOW) != 0)
        return Failure::ofErrno(Side::Destination);
    return {};
}

void keepWithoutMetadata(const Outcome& applied, std::string_view item)
{
    if (!applied && debugLogging())
        debugLog("copying " + std::string(item)
                 + ": kept without the source's mode or times: " + describe(applied.failure()));
}

} // namespace orvanta::fs
