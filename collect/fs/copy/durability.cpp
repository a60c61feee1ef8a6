#include "fs/copy/durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvanta::fs {

namespace {

#if defined(__linux__)
int syncVolume(int fd)
{
    return ::syncfs(fd);
}
#endif

// fsync leaves data in the drive's cache on some platforms; F_FULLFSYNC
// empties it, and is refused by some file systems, where fsync is the most
// there is.
int syncItem(int fd)
{
#if defined(F_FULLFSYNC)
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
#endif
    return ::fsync(fd);
}

} // namespace

SyncCalls systemSyncCalls()
{
#if defined(__linux__)
    return SyncCalls{syncVolume, syncItem};
#else
    return SyncCalls{nullptr, syncItem};
#endif
}

FlushMethod platformFlushMethod()
{
    return systemSyncCalls().volume ? FlushMethod::WholeVolume : FlushMethod::EachItem;
}

Durability::Durability(FlushMethod method, SyncCalls calls) : method_(method), calls_(calls)
{
    if (!calls_.volume)
        method_ = FlushMethod::EachItem;
}

bool Durability::made(int fd)
{
    if (method_ != FlushMethod::EachItem || calls_.item(fd) == 0)
        return true;
    if (firstError_ == 0)
        firstError_ = errno;
    return false;
}

bool Durability::commit(int dirFd)
{
    const int flushed = method_ == FlushMethod::WholeVolume ? calls_.volume(dirFd) : calls_.item(dirFd);
    int error = firstError_ != 0 ? firstError_ : flushed != 0 ? errno : 0;
    firstError_ = 0;
    errno = error;
    return error == 0;
}

bool Durability::namesDurable(int dirFd) const
{
    return calls_.item(dirFd) == 0;
}

} // namespace orvanta::fs
