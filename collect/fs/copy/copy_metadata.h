#pragma once

#include <sys/stat.h>

namespace orvanta::fs {

// Permission bits a copy keeps: never set-user-ID or set-group-ID.
inline mode_t keptMode(const struct stat& st)
{
    return st.st_mode & 01777;
}

// Gives the open copy `fd` the source's permission bits and times, as far as
// the destination's file system can hold them (a FAT volume refuses most
// modes); the copy is good either way. `madeWith`: the mode the copy was
// made with, when that already gave it the source's bits (see
// modeMadeWith()), which saves a round trip on a share.
void applyMetadata(int fd, const struct stat& st, mode_t madeWith = 0);

// The mode to make a copy of `st` with: its permission bits, which the
// process's umask may narrow.
inline mode_t modeMadeWith(const struct stat& st)
{
    return keptMode(st) & 0777;
}

// Gives the link `name` in the folder `dirFd` the times of the source link
// (a link's permission bits mean nothing).
void applyLinkTimes(int dirFd, const char* name, const struct stat& st);

} // namespace orvanta::fs
