#pragma once

#include "fs/copy/copy_outcome.h"

#include <optional>

namespace orvanta::fs {

// How a batch of copies is made durable.
enum class FlushMethod {
    WholeVolume, // one flush of the destination's file system (syncfs)
    EachItem,    // a flush of every file and folder the batch made
};

// The calls that flush. `volume` may be null where the platform has none.
struct SyncCalls {
    int (*volume)(int fd); // flushes the whole file system holding fd
    int (*item)(int fd);   // flushes one file or folder through to the medium
};

// syncfs, and fsync or F_FULLFSYNC (fsync where that fails), as the platform has them.
SyncCalls systemSyncCalls();
// WholeVolume where the platform can flush a whole file system, else EachItem.
FlushMethod platformFlushMethod();

// Makes what a batch of copies wrote durable before its names are published,
// and the names durable once published. Every item the batch makes is
// handed to made() while its descriptor is still open (copies keep few
// descriptors, so items cannot wait for the end); commit() then makes the
// whole batch durable, by one flush of the volume or by flushes of every
// item. Once the batch is published under its names, namesDurable() flushes
// the folder that holds them.
class Durability {
public:
    explicit Durability(FlushMethod method = platformFlushMethod(), SyncCalls calls = systemSyncCalls());

    // An item the batch made; flushed now when every item is flushed alone.
    // A failed flush is told, and kept: the batch's commit() fails with it.
    Outcome made(int fd);
    // The same for an item whose failure only the batch tells (commit()).
    void add(int fd);

    // Makes the batch durable, along with the folder `dirFd` that holds it,
    // and starts a new batch. Fails with the first failed flush of the batch.
    Outcome commit(int dirFd);

    // Makes the names just published in the folder `dirFd` durable.
    Outcome namesDurable(int dirFd) const;

    bool flushesEachItem() const { return method_ == FlushMethod::EachItem; }

    // Forgets the batch: its items were removed.
    void drop() { firstFailure_.reset(); }

private:
    FlushMethod method_;
    SyncCalls calls_;
    std::optional<Failure> firstFailure_; // of the batch so far
};

} // namespace orvanta::fs
