#include "fs/copy/durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

// A flush that failed: the destination's, whatever the cause.
static Failure flushFailed()
{
    return Failure::ofErrno(Side::Destination);
}

Outcome Durability::made(int fd)
{
    if (method_ != FlushMethod::EachItem || calls_.item(fd) == 0)
        return {};
    const Failure failure = flushFailed();
    if (!firstFailure_)
        firstFailure_ = failure;
    return failure;
}

void Durability::add(int fd)
{
    static_cast<void>(made(fd)); // kept for commit(), which tells it
}

Outcome Durability::commit(int dirFd)
{
    const int flushed = method_ == FlushMethod::WholeVolume ? calls_.volume(dirFd) : calls_.item(dirFd);
    const std::optional<Failure> first = std::exchange(firstFailure_, std::nullopt);
    if (first)
        return *first;
    if (flushed != 0)
        return flushFailed();
    return {};
}

Outcome Durability::namesDurable(int dirFd) const
{
    if (calls_.item(dirFd) != 0)
        return flushFailed();
    return {};
}

} // namespace orvanta::fs
