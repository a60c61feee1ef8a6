#pragma once

#include "fs/copy/copy_outcome.h"
#include "fs/directory.h"

#include <sys/stat.h>

#include <ctime>

namespace orvanta::fs {

// Whether `now` shows an item as `before` did: the same change time,
// modification time and size. Whatever is done to an item moves its change
// time: writing, truncating, a change of mode, and for a folder an item
// added, removed or renamed in it; a file replaced under its name loses a
// link, which moves its change time too.
inline bool sameState(const struct stat& before, const struct stat& now)
{
#if defined(__APPLE__)
    return sameTime(before.st_ctimespec, now.st_ctimespec) && sameTime(before.st_mtimespec, now.st_mtimespec)
        && before.st_size == now.st_size;
#else
    return sameTime(before.st_ctim, now.st_ctim) && sameTime(before.st_mtim, now.st_mtim)
        && before.st_size == now.st_size;
#endif
}

// Whether the item open as `fd` is still as `before` (its statFresh when it
// was opened) says, now that its copy is made: a copy of an item that changed
// meanwhile may be torn and is not published (Reason::Changed). The item is
// asked through a descriptor opened anew, so that a share's client asks its
// server; when that cannot be asked, the failure is the source's.
inline Outcome unchangedSince(int fd, const struct stat& before)
{
    struct stat now {};
    if (!statReopened(fd, now))
        return Failure::ofErrno(Side::Source);
    if (!sameState(before, now))
        return Failure::because(Reason::Changed);
    return {};
}

} // namespace orvanta::fs
