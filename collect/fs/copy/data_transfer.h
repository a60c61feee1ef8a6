#pragma once

#include <atomic>

namespace orvanta::fs {

enum class TransferResult { Done, Failed, Abandoned };

// Moves all data of `in` (read from its start) into the empty file `out`: by
// clone where the file system offers it, then by in-kernel copy, then by a
// read/write loop. Between chunks it gives up when `*abandon` is set.
TransferResult transferData(int in, int out, const std::atomic<bool>* abandon);

} // namespace orvanta::fs
