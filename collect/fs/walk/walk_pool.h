#pragma once

#include "fs/copy/copy_ahead.h"
#include "fs/descriptor_budget.h"
#include "fs/walk/folder.h"
#include "fs/walk/listing_latency.h"

#include <chrono>
#include <cstdint>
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

// The walk's pool of workers, all alike, for everything that waits for a
// file system: reading folders ahead of the copying thread and, where copies
// are made ahead (CopyAhead), staging hits. The copying thread is one of
// them while it waits.
//
// Each worker reads depth-first from a stack of its own, the earliest folder
// in walk order first, and stages the hits of the folders it read before it
// reads on; one that runs dry takes the earliest task in walk order of those
// given away (a folder to read, a hit to stage), and a busy one gives away
// the later half of its stack while another waits for work. Where each
// request waits for a round trip everything is given away, so that the
// workers always take the earliest task. The copying thread takes the
// folders in walk order (await); until the one it needs is read, it reads
// that one when no worker has it, or else the earliest given away, and gives
// away what it finds. A hit it needs that no worker has begun it stages
// itself; one being staged it waits for (take).
//
// Read-ahead is bounded in folders, and in descriptors through
// FolderDescriptors; a worker that finds the process out of descriptors
// gives its folders back unread and pauses, so that the copying thread gets
// what is freed. While a stop is requested no worker begins a folder; a
// withdrawn stop lets them go on.
class WalkPool final {
public:
    struct Settings {
        unsigned walkers
            = 0; // threads that read, the copying one included (1: it alone); 0: by how slow the listings are
        unsigned fastWalkers = 2;       // where listings are quick (a local disk): about one per core
        unsigned slowWalkers = 64;      // where each listing waits for a round trip
        std::size_t folderLimit = 4096; // read and not yet taken by the copying thread
    };

    // `copyAhead`, if given, is offered the hits of every folder read.
    WalkPool(FolderDescriptors& descriptors, const NameIndex& names, std::function<bool()> stopped, Settings settings,
             std::unique_ptr<CopyAhead> copyAhead = nullptr);
    ~WalkPool(); // ends the walk (if not yet) and waits until the workers have dropped what they had staged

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

    // For the copying thread, the hit `match` of f, a folder it consumes:
    // what staging it came to, once staged, by a worker or else by itself;
    // nothing when it was not staged (the copier copies it the ordinary way).
    std::optional<StagedHit> take(Folder& f, Folder::Match& match);
    // For the copying thread: the hit lost; what was staged for it goes.
    void discard(Folder& f, Folder::Match& match);
    // For the copying thread: the same for every hit of g it did not rule
    // on (a stop cut its turn, a name left the list, g was passed over).
    void discardStages(Folder& g);
    // For the copying thread: what it tells the copies made ahead.
    void decided(std::string_view name);
    void useDestination(const std::string& path);
    void dropLater(std::vector<StagedHit>&& hits);

    // For the copying thread, once it has consumed the walk: no worker reads
    // any more, nor touches a folder of the walk or a descriptor of the
    // walk's; the workers finish the stages they are in and go on to drop
    // what was staged and not taken (the pool's destruction waits for that).
    void endWalk();

    // Threads started besides the copying thread.
    unsigned walkersStarted() const;

private:
    // A hit to stage, where it lies in walk order: in `folder`, before the
    // folder's sub-folders, in the order of the folder's matches.
    struct HitTask {
        Folder* folder;
        std::shared_ptr<HitStage> stage;
    };
    struct HitOrder {
        bool operator()(const HitTask& a, const HitTask& b) const
        {
            return a.folder == b.folder ? place(a) < place(b) : walksBefore(a.folder, b.folder);
        }
        // A task without a stage stands for the place before the folder's first hit.
        static std::size_t place(const HitTask& t) { return t.stage ? t.stage->match + 1 : 0; }
    };

    struct Walker {
        std::unique_ptr<FolderReader> reader;
        Folder* reading = nullptr;  // the folder it reads, or none; under mutex_ (drop() waits on it)
        std::vector<Folder*> stack; // its unread folders, the next to read last
        std::vector<HitTask> hits;  // hits of the folders it read, to stage before it reads on; the next last
        std::thread thread;         // none for the copying thread
        // The next folder of its stack, begun as it ended the one before
        // (in the same hold of the lock), and whether that listing is timed.
        Folder* begun = nullptr;
        bool beganTimed = false;
        bool listing = false; // it holds a folder counted in listing_
        ListingLatency latency;
        unsigned untimed = 0;
    };

    // How a worker's attempt to read a folder ended.
    enum class Read : std::uint8_t {
        Done,       // read, or found unreadable: its state is final
        PassedOver, // it lies in a subtree passed over (drop())
        Paused,     // the read-ahead is at its bound, or a stop holds the workers
        GaveWay,    // no descriptor to spare: given back unread
        Ended,      // the walk ended
    };
    // Whom to wake once the pool's lock is released.
    struct Wakes {
        std::size_t workers = 0; // one idle worker for each task given away
        bool allWorkers = false;
        bool copier = false;
    };

    void walk(Walker& me);
    bool readNext(Walker& me);
    bool mustPauseLocked() const;
    bool takeWork(Walker& me);
    void giveAway(Walker& me, std::size_t count);
    Wakes giveAwayLocked(Walker& me, std::size_t count);
    void wake(const Wakes& wakes);
    Read read(Folder& f, Walker& me);
    Read beginLocked(Folder& f, Walker& me, bool& timed);
    void beginNextLocked(Walker& me);
    void finishRead(Folder& f, Walker& me, Folder::State state);
    void giveWay(Folder& f, Walker& me);
    void uncountSoon(Folder& f);
    bool takeOffUncountedLocked();
    bool uncountLocked(Folder& f);
    bool takeOffReadAheadLocked(std::size_t count);
    bool droppedAbove(const Folder& f) const;
    void noteLatency(Walker& me, std::chrono::steady_clock::duration took);
    void addWalkersLocked(unsigned count);
    Folder* copierTakesNext(Folder& awaited);
    bool copierMayGoOn(const Folder& f, bool slept) const;
    bool copierWaits() const;
    unsigned slowWorkersLocked() const;
    void growLocked();
    void offerHits(Folder& f, int fd, Walker& me);
    bool stageOwn(Walker& me);
    void stage(HitStage& hit, std::unique_lock<std::mutex>& lock);
    bool dropOne(std::unique_lock<std::mutex>& lock);
    void drain();

    // Set at construction, read by every thread.
    FolderDescriptors& descriptors_;
    const NameIndex& names_;
    const std::function<bool()> stopped_;
    const Settings settings_;

    // The pool's lock: everything below that says "under mutex_". Taken by a
    // worker as it begins and ends each folder, and when it gives tasks
    // away, runs dry, offers hits or begins and ends a stage; by the copying
    // thread for each folder it consumes, when it waits and when it rules
    // on a hit. Never held while the file system is asked, nor while
    // another lock is taken (see the lock order in tree_walk.h).
    mutable std::mutex mutex_;
    // Idle workers wait here for a task given away, room below a bound, a
    // withdrawn stop or the walk's end.
    std::condition_variable work_;
    // The copying thread waits here: for the folder it needs (await), the
    // stage it needs (take), the workers to leave a subtree it passes over
    // (drop) or to be done with the walk (endWalk).
    std::condition_variable read_;
    // Given away, under mutex_: folders to read, unread, anyone may take them,
    std::set<Folder*, WalkOrder> ready_;
    // and hits to stage, each of a folder that is still there (the copying
    // thread takes them out as it rules on them, drop() as it passes over).
    std::set<HitTask, HitOrder> hits_;
    const std::unique_ptr<CopyAhead> copyAhead_; // its state under mutex_
    // The destination the copies ahead went to, kept from endWalk() until
    // the pool goes, so that its hidden folders go after the job's end.
    std::shared_ptr<const StagingFolder> stagedInto_;
    const HitStage* awaitedStage_{}; // the stage the copying thread waits for; under mutex_
    std::size_t draining_ = 0;       // workers done with the walk; under mutex_
    // Where every folder goes through the tasks given away and hits were
    // offered to be copied ahead: the workers holding a folder taken from
    // there, at most slowWalkers, so that those beyond stage hits. Under
    // mutex_.
    std::size_t listing_ = 0;
    bool hitsOffered_ = false;  // a hit was offered for staging; under mutex_
    bool pausedByStop_ = false; // workers wait because of a stop; under mutex_
    // endWalk() ran: no worker begins anything of the walk's any more, they
    // only drop what is left. Under mutex_.
    bool ended_ = false;
    // Folders taken for reading and not yet consumed: raised by the worker
    // that takes one, lowered by the copying thread; the bound on read-ahead.
    // Under mutex_.
    std::size_t readAhead_ = 0;
    // Folders the copying thread consumed and has not yet taken off
    // readAhead_: its own, with no lock, taken off in batches (uncountSoon)
    // and whenever it holds the lock anyway, so that it does not take the
    // lock for every folder it consumes from a quick disk.
    std::size_t uncounted_ = 0;
    std::size_t uncountBatch_ = 1; // the copying thread's, set under mutex_ from the pace
    // Workers waiting for work, and the copying thread asleep: a busy worker
    // then shares its stack. Under mutex_.
    unsigned idle_ = 0;
    // The read-ahead at which a worker that has read a folder wakes the
    // copying thread, set by it before each test of its wait; copierAwake
    // while it does not wait (or was woken). Under mutex_.
    static constexpr std::size_t copierAwake = static_cast<std::size_t>(-1);
    std::size_t wakeCopierAt_ = copierAwake;
    // A subtree was passed over (drop()): the folders read from then on are
    // looked for a mark above them. Under mutex_.
    bool anyDropped_ = false;
    // How fast the file system answers, as far as the pool knows: judged on
    // the first listings, set at the start where it is known or chosen.
    // Slow: many workers, everything given away, all taking the earliest
    // task. Under mutex_.
    enum class Pace : std::uint8_t { Judging, Fast, Slow };
    Pace pace_ = Pace::Judging;
    // The workers, added under mutex_ (at the start, or once the listings
    // prove slow) and joined by the destructor; each Walker's stack and hits
    // are its own thread's alone.
    std::vector<std::unique_ptr<Walker>> walkers_;
    Walker copier_; // the copying thread, while it waits; keeps no stack
};

} // namespace orvanta::fs
