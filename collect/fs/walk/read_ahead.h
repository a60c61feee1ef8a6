#pragma once

#include "folder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orvanta::fs {

class FolderDescriptors;
class FolderReader;
class NameIndex;

// Walker threads, all alike, that read folders ahead of the copying thread.
// A folder can be read once its parent is read; of those, walkers always take
// the first in walk order, so what they read is what the copying thread needs
// next. The copying thread takes the folders in walk order (await), and reads
// one itself rather than wait when no walker has begun it. Read-ahead is
// bounded in folders, and in descriptors through FolderDescriptors. While a
// stop is requested no walker begins a folder; a withdrawn stop lets them go on.
class ReadAhead {
public:
    struct Settings {
        unsigned walkers = 0;     // a fixed number (1: the copying thread alone); 0: by how slow the listings are
        unsigned fastWalkers = 2; // where listings are quick (a local disk)
        unsigned slowWalkers = 64; // where each listing waits for a round trip
        std::size_t folderLimit = 4096; // read and not yet taken by the copying thread
    };

    ReadAhead(FolderDescriptors& descriptors, const NameIndex& names, std::function<bool()> stopped, Settings settings);
    ~ReadAhead(); // ends the walkers

    // Starts the walkers on the tree below `root`; `slowFileSystem` starts
    // them all at once instead of on measured latency.
    void start(Folder& root, bool slowFileSystem);

    // For the copying thread: f, a folder whose parent was read, once read.
    Folder::State await(Folder& f);

    // For the copying thread: f's subtree will not be walked. Drops what was
    // read of it; waits until no walker is inside it.
    void drop(Folder& f);

    unsigned walkersStarted() const;

private:
    void walk(std::size_t index);
    void readLocked(Folder& f, std::size_t reader, std::unique_lock<std::mutex>& lock);
    void noteLatencyLocked(std::chrono::steady_clock::duration took);
    void addWalkersLocked(unsigned count);
    bool mayBeginLocked(std::size_t index) const;

    FolderDescriptors& descriptors_;
    const NameIndex& names_;
    const std::function<bool()> stopped_;
    const Settings settings_;

    mutable std::mutex mutex_;
    std::condition_variable work_; // walkers wait for a folder to read
    std::condition_variable read_; // the copying thread waits for a folder to be read
    std::set<Folder*, WalkOrder> ready_; // unread folders whose parent is read
    std::vector<Folder*> reading_;       // by the copying thread (0) and each walker, or null
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<FolderReader>> readers_; // each walker's, by the same index
    std::size_t idleWalkers_ = 0;
    bool copierWaits_ = false;
    unsigned active_ = 0;     // walkers that may take folders
    std::size_t readAhead_ = 0; // folders taken and not yet consumed
    bool quit_ = false;
    std::unique_ptr<FolderReader> copierReader_; // the copying thread's own
    std::size_t timed_ = 0;   // reads timed so far
    double meanMicros_ = 0;   // their moving mean
};

} // namespace orvanta::fs
