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
// modes); the copy is good either way.
void applyMetadata(int fd, const struct stat& st);

// Gives the link `name` in the folder `dirFd` the times of the source link
// (a link's permission bits mean nothing).
void applyLinkTimes(int dirFd, const char* name, const struct stat& st);

} // namespace orvanta::fs
