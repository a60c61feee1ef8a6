#pragma once

#include "fs/copy/copy_outcome.h"
#include "fs/copy/stop_flags.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace orvanta::fs {

// Moves all the bytes of `in` into the empty file `out`, as many as
// `source`, the state of `in` its caller asked for (statFresh), gives it:
// by clone where the file system offers it, then by in-kernel copy, then by
// a read/write loop, each way going on from where the one before gave up.
// Holes in `in` (fewer blocks in `source` than its size takes) stay holes
// in `out` where the source's file system tells where they lie (SEEK_HOLE).
// The data moves in steps kept to a few tens of milliseconds whatever the
// speed of the volumes, and between steps the copy is abandoned once a stop
// flag is raised (Reason::Stopped). A failure tells the side that refused.
//
// Where `out` lies on a share, every write is a request that waits for its
// server: the data then go in writes of a MiB, never in the 64 KiB steps of
// an in-kernel send between two file systems (eight times the requests).
// Where `in` lies on a share, the same holds for its reads: a send reads
// through the read-ahead of the page cache, in a few requests for every MiB
// where a read of a MiB takes one.
enum class WritesTo : std::uint8_t { LocalVolume, Share };
enum class ReadsFrom : std::uint8_t { LocalVolume, Share };
Outcome transferData(int in, int out, const struct stat& source, const StopFlags& stop,
                     WritesTo writesTo = WritesTo::LocalVolume, ReadsFrom readsFrom = ReadsFrom::LocalVolume);

} // namespace orvanta::fs
