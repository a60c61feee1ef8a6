/*
 * Puts a source's recorded times, and for an open file its mode, on the copy, ignoring failures;
 * data must be written first, since a later write would renew the modification time.
 */
#include "fs/copy/copy_metadata.h"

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
    // The order is fixed by futimens: access time first, then modification time.
    const struct timespec times[2] = {accessTime(st), modificationTime(st)};
    ::fchmod(fd, keptMode(st));
    ::futimens(fd, times);
}

void applyLinkTimes(int dirFd, const char* name, const struct stat& st)
{
    // AT_SYMLINK_NOFOLLOW below stamps the link itself; without it the link's target would be
    // changed.
    const struct timespec times[2] = {accessTime(st), modificationTime(st)};
    ::utimensat(dirFd, name, times, AT_SYMLINK_NOFOLLOW);
}

} // namespace orvanta::fs
