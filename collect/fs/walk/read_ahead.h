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
// Each walker reads depth-first from a stack of its own, the earliest folder
// in walk order first; a walker that runs dry takes the earliest of the
// folders given away, and a busy walker gives away the later half of its
// stack while another waits for work. The copying thread takes the folders in
// walk order (await): it reads a given-away folder itself rather than wait
// for it, and reads others while a walker is still on the one it needs.
// Read-ahead is bounded in folders, and in descriptors through
// FolderDescriptors. While a stop is requested no walker begins a folder; a
// withdrawn stop lets them go on.
class ReadAhead {
public:
    struct Settings {
        unsigned walkers = 0;      // a fixed number (1: the copying thread alone); 0: by how slow the listings are
        unsigned fastWalkers = 2;  // where listings are quick (a local disk)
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

    // For the copying thread: f's subtree will not be walked. No walker reads
    // in it from now on; what was read of it no longer counts as read-ahead.
    // Walkers may still hold its folders until they end.
    void drop(Folder& f);

    unsigned walkersStarted() const;

private:
    struct Walker {
        std::unique_ptr<FolderReader> reader;
        std::atomic<Folder*> reading{nullptr};
        std::vector<Folder*> stack; // its unread folders, the next to read last
        std::thread thread;
        double meanMicros = 0;
        std::size_t timed = 0;
    };

    void walk(Walker& me);
    bool mustPause() const;
    bool takeGivenAway(Walker& me);
    void giveAway(Walker& me, std::size_t count);
    bool read(Folder& f, FolderReader& reader, std::atomic<Folder*>& slot, std::vector<Folder*>* stack);
    bool droppedAbove(const Folder& f) const;
    void noteLatency(Walker& me, std::chrono::steady_clock::duration took);
    void addWalkersLocked(unsigned count);

    FolderDescriptors& descriptors_;
    const NameIndex& names_;
    const std::function<bool()> stopped_;
    const Settings settings_;

    mutable std::mutex mutex_;
    std::condition_variable work_; // idle walkers wait for folders given away
    std::condition_variable read_; // the copying thread waits for a folder
    std::set<Folder*, WalkOrder> ready_; // given away: unread, anyone may take them
    std::vector<std::unique_ptr<Walker>> walkers_;
    std::unique_ptr<FolderReader> copierReader_; // the copying thread's own
    std::atomic<Folder*> copierReading_{nullptr};
    std::atomic<Folder*> awaited_{nullptr};
    std::atomic<std::size_t> readAhead_{0}; // folders taken and not yet consumed
    std::atomic<unsigned> idle_{0};         // walkers waiting for work
    std::atomic<bool> anyDropped_{false};
    std::atomic<bool> grown_{false};
    std::atomic<bool> slow_{false}; // many walkers, all taking the earliest folder
    std::atomic<bool> quit_{false};
};

} // namespace orvanta::fs
