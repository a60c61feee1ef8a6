/*
 * Sorts errno values into the reasons a report tells apart and gives each reason a fixed spelling,
 * as plain lookups without state.
 */
#include "fs/account.h"

#include <cerrno>

namespace orvanta::fs {

Reason reasonOf(int error, Side side)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return Reason::NoSpace;
    case EACCES:
    case EPERM:
        return Reason::NoPermission;
    case EROFS:
        return Reason::ReadOnly;
    case ENOENT:
    case ENOTDIR:
    case ESTALE:
        // ENOENT on the source means the item vanished, on the destination that its folder is
        // gone.
        return side == Side::Destination ? Reason::DestinationGone : Reason::Vanished;
    default:
        // EIO and any other unlisted value land here, even 0, so pass only the errno of a failed
        // call.
        return Reason::Unreadable;
    }
}

const char* reasonName(Reason reason)
{
    switch (reason) {
    case Reason::NoSpace:
        return "NoSpace";
    case Reason::NoPermission:
        return "NoPermission";
    case Reason::ReadOnly:
        return "ReadOnly";
    case Reason::Unreadable:
        return "Unreadable";
    case Reason::Vanished:
        return "Vanished";
    case Reason::DestinationGone:
        return "DestinationGone";
    case Reason::SourceGone:
        return "SourceGone";
    case Reason::Stopped:
        return "Stopped";
    case Reason::Changed:
        return "Changed";
    case Reason::HoldsDestination:
        return "HoldsDestination";
    case Reason::NotFileOrFolder:
        return "NotFileOrFolder";
    case Reason::DanglingLink:
        return "DanglingLink";
    }
    // Reached only by a value outside the enumerators, as all twelve return above.
    return "?";
}

} // namespace orvanta::fs
