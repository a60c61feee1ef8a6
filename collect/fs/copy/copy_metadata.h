#pragma once

#include "fs/copy/copy_outcome.h"

#include <sys/stat.h>

#include <string_view>

namespace orvanta::fs {

// Permission bits a copy keeps: never set-user-ID or set-group-ID.
inline mode_t keptMode(const struct stat& st)
{
    return st.st_mode & 01777;
}

// Gives the open copy `fd` the source's permission bits and times, as far as
// the destination's file system can hold them (a FAT volume refuses most
// modes). Both are tried whatever the first did; the first failure is told
// (the destination's). `madeWith`: the mode the copy was made with, when
// that already gave it the source's bits (see modeMadeWith()), which saves a
// round trip on a share.
Outcome applyMetadata(int fd, const struct stat& st, mode_t madeWith = 0);

// The mode to make a copy of `st` with: its permission bits, which the
// process's umask may narrow.
inline mode_t modeMadeWith(const struct stat& st)
{
    return keptMode(st) & 0777;
}

// Gives the link `name` in the folder `dirFd` the times of the source link
// (a link's permission bits mean nothing).
Outcome applyLinkTimes(int dirFd, const char* name, const struct stat& st);

// What becomes of a copy whose permission bits or times could not all be
// given (`applied`): it is kept, with all of the source's data. File systems
// refuse what they cannot hold as a matter of course (FAT most modes, many
// SFTP and SMB servers modes or times), with errors that tell such a refusal
// from no other failure, and the account has no words for a copy without
// its times; a destination that fails in earnest fails the flush and the
// publishing that follow, which are told. The failure goes to the debug
// log, with `item`, the copy's path below the source folder.
void keepWithoutMetadata(const Outcome& applied, std::string_view item);

} // namespace orvanta::fs
