#pragma once

#include "fs/walk/folder.h"
#include "fs/walk/listing_latency.h"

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

class CopyAhead;
class FolderDescriptors;
class FolderReader;
class NameIndex;

// Threads that read folders ahead of the copying thread, all alike, the
// copying thread being one of them while it waits. Each walker reads
// depth-first from a stack of its own, the earliest folder in walk order
// first; one that runs dry takes the earliest of the folders given away, and
// a busy one gives away the later half of its stack while another waits for
// work. The copying thread takes the folders in walk order (await); until the
// one it needs is read, it reads that one when no walker has it, or else the
// earliest given away, and gives away what it finds.
// Read-ahead is bounded in folders, and in descriptors through
// FolderDescriptors; a walker that finds the process out of descriptors
// gives its folders back unread and pauses, so that the copying thread gets
// what is freed. While a stop is requested no walker begins a folder; a
// withdrawn stop lets them go on.
class ReadAhead {
    static constexpr std::size_t cacheLine = 64;

public:
    struct Settings {
        unsigned walkers
            = 0; // threads that read, the copying one included (1: it alone); 0: by how slow the listings are
        unsigned fastWalkers = 2;       // where listings are quick (a local disk): about one per core
        unsigned slowWalkers = 64;      // where each listing waits for a round trip
        std::size_t folderLimit = 4096; // read and not yet taken by the copying thread
        CopyAhead* copyAhead = nullptr; // offered the hits of every folder read, if given
    };

    ReadAhead(FolderDescriptors& descriptors, const NameIndex& names, std::function<bool()> stopped, Settings settings);
    ~ReadAhead(); // ends the walkers

    // Starts the walkers on the tree below `root`; `slowFileSystem` starts
    // them all at once instead of on measured latency.
    void start(Folder& root, bool slowFileSystem);

    // For the copying thread: f, a folder whose parent was read, once read;
    // after a stop, at once, read or not (then f is to be dropped).
    Folder::State await(Folder& f);

    // For the copying thread: f's subtree will not be walked. No walker reads
    // in it from now on; what was read of it no longer counts as read-ahead.
    // Walkers may still hold its folders until they end.
    void drop(Folder& f);

    // Threads started besides the copying thread.
    unsigned walkersStarted() const;

private:
    struct Walker {
        std::unique_ptr<FolderReader> reader;
        std::atomic<Folder*> reading{nullptr};
        std::vector<Folder*> stack; // its unread folders, the next to read last
        std::thread thread;         // none for the copying thread
        ListingLatency latency;
        unsigned untimed = 0;
    };

    void walk(Walker& me);
    void readNext(Walker& me);
    bool mustPause() const;
    bool takeGivenAway(Walker& me);
    void giveAway(Walker& me, std::size_t count);
    bool read(Folder& f, Walker& me);
    void giveWay(Folder& f, Walker& me);
    void uncount(Folder& f);
    bool readAndTime(Folder& f, Walker& me);
    bool droppedAbove(const Folder& f) const;
    void noteLatency(Walker& me, std::chrono::steady_clock::duration took);
    void addWalkersLocked(unsigned count);
    Folder* copierTakesNext(Folder& awaited);
    bool copierDoneWaiting(const Folder& f, bool slept) const;
    void readForCopier(Folder& f);
    void wakeCopier();
    void doneReading(Walker& me);

    FolderDescriptors& descriptors_;
    const NameIndex& names_;
    const std::function<bool()> stopped_;
    const Settings settings_;

    mutable std::mutex mutex_;
    std::condition_variable work_;       // idle walkers wait for folders given away
    std::condition_variable read_;       // the copying thread waits for a folder
    std::set<Folder*, WalkOrder> ready_; // given away: unread, anyone may take them
    std::vector<std::unique_ptr<Walker>> walkers_;
    alignas(cacheLine) Walker copier_; // the copying thread, while it waits; keeps no stack
    // Written for every folder read or consumed, each on a cache line of its
    // own: sharing one with the flags below would have every thread that
    // tests a flag miss the cache after each folder.
    alignas(cacheLine) std::atomic<std::size_t> readAhead_{0}; // folders taken and not yet consumed
    alignas(cacheLine) std::atomic<unsigned> idle_{0};         // readers waiting for work, the copying thread asleep
    // The copying thread's wait, written by it at each folder it awaits.
    alignas(cacheLine) std::atomic<Folder*> awaited_{nullptr}; // the folder the copying thread waits for
    std::atomic<bool> awaitedRead_{false};                     // and it is read
    std::atomic<bool> copierWaiting_{false};                   // asleep until woken
    std::atomic<std::size_t> wakeCopierAt_{0};                 // read-ahead at which it is woken
    // Flags set once or seldom, read at every folder.
    alignas(cacheLine) std::atomic<bool> anyDropped_{false};
    std::atomic<bool> grown_{false};
    std::atomic<bool> slow_{false}; // many walkers, all taking the earliest folder
    std::atomic<bool> quit_{false};
    bool pausedByStop_ = false; // walkers wait because of a stop; under mutex_
};

} // namespace orvanta::fs
