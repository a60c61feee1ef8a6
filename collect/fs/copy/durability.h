#pragma once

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
    // False, errno set, when that flush failed.
    bool made(int fd);

    // Makes the batch durable, along with the folder `dirFd` that holds it,
    // and starts a new batch. False, errno set, when any flush of the batch failed.
    bool commit(int dirFd);

    // Makes the names just published in the folder `dirFd` durable. False,
    // errno set, on failure.
    bool namesDurable(int dirFd) const;

    bool flushesEachItem() const { return method_ == FlushMethod::EachItem; }

    // Forgets the batch: its items were removed.
    void drop() { firstError_ = 0; }

private:
    FlushMethod method_;
    SyncCalls calls_;
    int firstError_ = 0;
};

} // namespace orvanta::fs
