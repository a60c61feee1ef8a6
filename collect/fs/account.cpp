#include "account.h"

#include <cerrno>

namespace orvanta::fs {

Reason reasonOf(int error, bool atDestination)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return Reason::NoSpace;
    case EACCES:
    case EPERM:
    case EROFS:
        return Reason::NoPermission;
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
        return atDestination ? Reason::DestinationGone : Reason::Vanished;
    default:
        return Reason::Unreadable;
    }
}

} // namespace orvanta::fs
