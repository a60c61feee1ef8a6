#pragma once

#include <sys/stat.h>

#include <cstddef>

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

// Makes the data of the files `fds`, which were written in the folder
// `dirFd`, durable: one flush of that file system where the platform has it.
bool flushFiles(int dirFd, const int* fds, std::size_t count);

} // namespace orvanta::fs
