#include "fs/walk/walk_pool.h"

#include "fs/walk/folder_descriptors.h"
#include "fs/walk/folder_reader.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace orvanta::fs {

namespace {

// A copying thread that caught up with the walkers sleeps until this many
// more folders are read (or a walker runs dry): waking it for every folder
// would cost more than the walk.
constexpr std::size_t copierWakeBatch = 64;
// wakeCopierAt_ while the copying thread does not wait.
constexpr std::size_t copierAwake = static_cast<std::size_t>(-1);
constexpr unsigned listingsPerTiming = 4;

// Destroyed, not assigned over: assigning would let go of the folder before
// the temporary in it, whose name then could not be removed.
void dropHit(StagedHit hit)
{
    static_cast<void>(hit);
}

// Shown by debuggers and profilers.
void nameThisThread()
{
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), "walk-pool");
#elif defined(__APPLE__)
    ::pthread_setname_np("walk-pool");
#endif
}

} // namespace

WalkPool::WalkPool(FolderDescriptors& descriptors, const NameIndex& names, std::function<bool()> stopped,
                   Settings settings, std::unique_ptr<CopyAhead> copyAhead)
    : descriptors_(descriptors), names_(names), stopped_(std::move(stopped)), settings_(settings),
      copyAhead_(std::move(copyAhead))
{
    copier_.reader = std::make_unique<FolderReader>(descriptors, names, FolderDescriptors::WhenShort::Wait);
    if (copyAhead_)
        copier_.reader->offerHitsTo([this](Folder& f, int fd) { offerHits(f, fd, copier_); });
}

WalkPool::~WalkPool()
{
    endWalk();
    for (auto& w : walkers_)
        w->thread.join();
    drain(); // what no worker was left to drop
}

void WalkPool::endWalk()
{
    std::unique_lock lock(mutex_);
    if (ended_)
        return;
    ended_ = true;
    quit_ = true;
    hits_.clear();
    if (copyAhead_)
        stagedInto_ = copyAhead_->endLocked();
    lock.unlock();
    work_.notify_all();
    descriptors_.budget().wakeAll(); // workers that gave way
    lock.lock();
    // A worker in the middle of a stage touches nothing of the walk's: it
    // need not be waited for here (the pool's destruction waits for it).
    read_.wait(lock, [this] { return draining_ + (copyAhead_ ? copyAhead_->inFlightLocked() : 0) >= walkers_.size(); });
}

void WalkPool::start(Folder& root, bool slowFileSystem)
{
    std::lock_guard lock(mutex_);
    ready_.insert(&root);
    unsigned wanted = settings_.walkers;
    if (wanted == 0)
        wanted = slowFileSystem ? slowWorkersLocked() : settings_.fastWalkers;
    // The copying thread is one of them.
    if (wanted > 1)
        addWalkersLocked(wanted - 1);
    if (wanted > settings_.fastWalkers)
        pace_ = Pace::Slow;
    else if (settings_.walkers != 0 || slowFileSystem)
        pace_ = Pace::Fast;
}

unsigned WalkPool::walkersStarted() const
{
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(walkers_.size());
}

// Every thread that reads holds up to two descriptors at once (a folder and
// the one it opens inside it) and the copying thread one: walkers beyond what
// the budget allows for that would only wait.
void WalkPool::addWalkersLocked(unsigned count)
{
    if (quit_)
        return; // the walkers are being joined
    const std::size_t budget = descriptors_.limit();
    const std::size_t most = budget > 3 ? budget - 3 : 1;
    for (unsigned i = 0; i < count && walkers_.size() < most; ++i) {
        auto walker = std::make_unique<Walker>();
        walker->reader = std::make_unique<FolderReader>(descriptors_, names_, FolderDescriptors::WhenShort::GiveWay);
        if (copyAhead_)
            walker->reader->offerHitsTo([this, &w = *walker](Folder& f, int fd) { offerHits(f, fd, w); });
        Walker& w = *walker;
        try {
            w.thread = std::thread(&WalkPool::walk, this, std::ref(w));
        } catch (const std::system_error&) {
            break; // fewer walkers; the copying thread reads what they leave
        }
        walkers_.push_back(std::move(walker));
    }
}

bool WalkPool::mustPause() const
{
    return readAhead_.load(std::memory_order_relaxed) >= settings_.folderLimit || stopped_();
}

// A worker's loop: its own hits first (they come before the sub-folders of
// the folder they were found in), then its own folders, then what was given
// away; once the walk ends, it drops what was staged and not taken.
void WalkPool::walk(Walker& me)
{
    nameThisThread();
    while (!quit_.load(std::memory_order_relaxed)) {
        if (!me.hits.empty()) {
            stageOwn(me);
            continue;
        }
        if (me.stack.empty() && !takeWork(me))
            continue;
        if (me.stack.empty())
            continue; // it took a hit
        if (mustPause()) {
            // Whatever it holds must stay within reach of the copying
            // thread; it waits in takeWork.
            giveAway(me, me.stack.size());
            continue;
        }
        readNext(me);
    }
    me.hits.clear();
    {
        std::lock_guard lock(mutex_);
        ++draining_;
    }
    read_.notify_all();
    drain();
}

// Reads the latest folder of the walker's stack, then shares its stack.
void WalkPool::readNext(Walker& me)
{
    Folder& f = *me.stack.back();
    me.stack.pop_back();
    if (!readAndTime(f, me)) {
        giveAway(me, 0); // not listed, or given back: counted no longer
        return;
    }
    // Where listings are slow, every folder found is given away, so that the
    // many walkers always take the earliest in walk order: they stay close
    // together, and so do the folders they need open.
    if (pace_.load(std::memory_order_relaxed) == Pace::Slow)
        giveAway(me, me.stack.size());
    else if (idle_.load(std::memory_order_relaxed) > 0 && me.stack.size() >= 2)
        giveAway(me, me.stack.size() / 2);
}

// The copying thread keeps nothing for itself: what it finds is given away at
// once, so that walkers take the folders nearest to where it consumes.
void WalkPool::readForCopier(Folder& f)
{
    if (!readAndTime(f, copier_))
        return;
    giveAway(copier_, copier_.stack.size());
}

// Takes the earliest task given away in walk order that may begin now: a
// folder to read (unless the read-ahead is at its bound or a stop holds it
// back), or a hit to stage (unless the copies ahead are at theirs); drops a
// temporary that lost first. False when there was none to take yet.
bool WalkPool::takeWork(Walker& me)
{
    std::unique_lock lock(mutex_);
    if (quit_)
        return false;
    if (dropOne(lock))
        return false;
    const bool listingBounded = hitsOffered_ && pace_.load(std::memory_order_relaxed) == Pace::Slow;
    Folder* folder = ready_.empty() || mustPause() || (listingBounded && listing_ >= settings_.slowWalkers)
        ? nullptr
        : *ready_.begin();
    const bool hit
        = !hits_.empty() && copyAhead_->mayBeginLocked() && (!folder || walksBefore(hits_.begin()->folder, folder));
    if (hit) {
        me.hits.push_back(*hits_.begin());
        hits_.erase(hits_.begin());
        return true;
    }
    if (folder) {
        me.stack.push_back(folder);
        ready_.erase(ready_.begin());
        if (listingBounded) {
            me.listing = true;
            ++listing_;
        }
        return true;
    }
    // Woken by tasks given away, by room below the bounds, and by the
    // copying thread when it waits for a folder (a stop withdrawn).
    ++idle_;
    if (copierWaits())
        read_.notify_all(); // an idle worker lets it go on
    if (stopped_())
        pausedByStop_ = true;
    work_.wait(lock);
    --idle_;
    return false;
}

// Offers the hits of f, a folder the worker `me` reads (open as `fd`), to be
// staged: by the worker itself before it reads on, or, where everything is
// given away, by whoever takes them first.
void WalkPool::offerHits(Folder& f, int fd, Walker& me)
{
    std::string path;
    const CopyAhead::HitFolder folder{fd, f.id, [&] {
                                          if (path.empty())
                                              path = fullPath(&f);
                                          return path;
                                      }};
    const bool share = &me == &copier_ || pace_.load(std::memory_order_relaxed) == Pace::Slow;
    std::size_t shared = 0;
    {
        std::lock_guard lock(mutex_);
        if (quit_)
            return;
        const std::size_t own = me.hits.size();
        for (std::size_t i = 0; i < f.found.size(); ++i) {
            Folder::Match& match = f.found[i];
            match.stage = copyAhead_->offerLocked(folder, i, match.name, match.type, match.spellings);
            if (!match.stage)
                continue;
            if (share) {
                hits_.insert(HitTask{&f, match.stage});
                ++shared;
            } else {
                me.hits.push_back(HitTask{&f, match.stage});
            }
        }
        std::reverse(me.hits.begin() + static_cast<std::ptrdiff_t>(own), me.hits.end()); // the first staged first
        if (!hitsOffered_ && (shared > 0 || me.hits.size() > own)) {
            hitsOffered_ = true;
            if (pace_.load(std::memory_order_relaxed) == Pace::Slow && settings_.walkers == 0)
                growLocked();
        }
    }
    for (std::size_t i = 0; i < shared && i <= idle_.load(); ++i)
        work_.notify_one();
}

// Stages the worker's next own hit, or gives it away while the copies ahead
// are at their bound.
void WalkPool::stageOwn(Walker& me)
{
    HitTask task = std::move(me.hits.back());
    me.hits.pop_back();
    std::unique_lock lock(mutex_);
    if (task.stage->state != HitStage::State::Queued || quit_)
        return; // the copier took it back, or the walk ended
    if (!copyAhead_->mayBeginLocked()) {
        // Given away only while its folder is sure to stay (what lies above
        // a subtree passed over may be gone, and the order asks for it).
        if (anyDropped_.load() && droppedAbove(*task.folder))
            return;
        hits_.insert(std::move(task));
        return;
    }
    stage(*task.stage, lock);
}

// Stages a queued hit with the lock held on entry and on return; the file
// system is asked without it. The first stage opens the destination.
void WalkPool::stage(HitStage& hit, std::unique_lock<std::mutex>& lock)
{
    const std::string toOpen = copyAhead_->destinationToOpenLocked();
    if (!toOpen.empty()) {
        lock.unlock();
        std::shared_ptr<const StagingFolder> opened = CopyAhead::openDestination(toOpen, copyAhead_->flags());
        lock.lock();
        copyAhead_->openedLocked(toOpen, std::move(opened));
        work_.notify_all(); // stages may begin again
        if (hit.state != HitStage::State::Queued)
            return;
    }
    CopyAhead::Begun begun = copyAhead_->beginLocked(hit);
    lock.unlock();
    copyAhead_->stage(hit, begun);
    lock.lock();
    copyAhead_->doneLocked(hit, begun);
    if (awaitedStage_ == &hit)
        read_.notify_all();
}

// Drops one temporary that lost, if any, with the lock released meanwhile
// (removing a temporary may wait for the destination); false when none.
bool WalkPool::dropOne(std::unique_lock<std::mutex>& lock)
{
    if (!copyAhead_ || !copyAhead_->hasTrashLocked())
        return false;
    StagedHit dropped = copyAhead_->trashLocked();
    lock.unlock();
    dropHit(std::move(dropped));
    return true;
}

// Drops what is left to drop.
void WalkPool::drain()
{
    std::unique_lock lock(mutex_);
    while (dropOne(lock))
        lock.lock();
}

// Gives away the `count` latest folders of the reader's stack.
void WalkPool::giveAway(Walker& me, std::size_t count)
{
    const bool doneListing = std::exchange(me.listing, false);
    if (count == 0 && !doneListing)
        return;
    {
        std::lock_guard lock(mutex_);
        if (doneListing)
            --listing_;
        auto hint = ready_.end();
        // A folder of a subtree passed over is left out: the folders above
        // that subtree may be gone already. In walk order, each just after
        // the one before: inserted at the hint in constant time.
        for (std::size_t i = count; i-- > 0;)
            if (!anyDropped_.load() || !droppedAbove(*me.stack[i]))
                hint = std::next(ready_.insert(hint, me.stack[i]));
        me.stack.erase(me.stack.begin(), me.stack.begin() + static_cast<std::ptrdiff_t>(count));
    }
    // One idle walker for each folder given: waking them all, where every
    // folder found is given away, has them queue for the lock for nothing.
    if (count == 0)
        work_.notify_one(); // room for another listing
    else if (count >= idle_.load())
        work_.notify_all();
    else
        for (std::size_t i = 0; i < count; ++i)
            work_.notify_one();
    if (copierWaits())
        read_.notify_all(); // folders for it to read
}

// Reads f unless it lies in a dropped subtree. The sub-folders go on the
// reader's stack before f's state becomes final.
bool WalkPool::read(Folder& f, Walker& me)
{
    me.reading.store(&f);
    if (anyDropped_.load() && droppedAbove(f)) {
        doneReading(me);
        return false;
    }
    f.state.store(Folder::State::Reading, std::memory_order_relaxed);
    f.counted = true;
    readAhead_.fetch_add(1, std::memory_order_relaxed);
    const Folder::State state = me.reader->read(f);
    if (state == Folder::State::Unread) {
        giveWay(f, me);
        return false;
    }
    for (std::size_t i = f.subfolders.size(); i-- > 0;)
        me.stack.push_back(&f.subfolders[i]);
    // Sequentially consistent, as the copying thread's side of its wait
    // (await): either it sees f read, or this sees that it waits.
    f.state.store(state);
    doneReading(me);
    if (readAhead_.load() >= wakeCopierAt_.load())
        wakeCopier();
    return true;
}

// A walker that found no descriptor to spare: f and the rest of its stack go
// back unread, for the copying thread to read as it needs them with the
// descriptors freed meanwhile, and the walker waits until a descriptor is
// given back (or could be) before it tries again.
void WalkPool::giveWay(Folder& f, Walker& me)
{
    const std::uint64_t seen = descriptors_.budget().changes();
    uncount(f);
    f.state.store(Folder::State::Unread, std::memory_order_release);
    me.stack.push_back(&f);
    giveAway(me, me.stack.size());
    doneReading(me);
    if (!quit_.load())
        descriptors_.budget().waitForChangeSince(seen);
}

// The walker reads nothing now; the copying thread may be waiting in drop()
// for the walkers to leave a subtree passed over.
void WalkPool::doneReading(Walker& me)
{
    me.reading.store(nullptr);
    if (anyDropped_.load()) {
        std::lock_guard lock(mutex_);
        read_.notify_all();
    }
}

void WalkPool::wakeCopier()
{
    if (wakeCopierAt_.exchange(copierAwake) == copierAwake)
        return;
    std::lock_guard lock(mutex_);
    read_.notify_all();
}

// Where each request waits for a round trip: as many workers as listings in
// flight, and, once a hit is offered, as many again as copies made ahead at
// once, so that staging the hits holds up none of the listings (a list whose
// names are found nowhere never has them).
unsigned WalkPool::slowWorkersLocked() const
{
    return std::max(1u, settings_.slowWalkers + (hitsOffered_ ? copyAhead_->limits().threads : 0u));
}

// Adds the workers the pace and the tasks ask for, with mutex_ held.
void WalkPool::growLocked()
{
    const std::size_t others = slowWorkersLocked() - 1;
    addWalkersLocked(others > walkers_.size() ? static_cast<unsigned>(others - walkers_.size()) : 0);
}

bool WalkPool::copierWaits() const
{
    return wakeCopierAt_.load() != copierAwake;
}

// Stops at the first folder passed over: what lies above it may be gone.
bool WalkPool::droppedAbove(const Folder& f) const
{
    for (const Folder* g = &f; g; g = g->parent)
        if (g->dropped.load())
            return true;
    return false;
}

// Reads f; while the number of walkers may still grow, one listing in a few
// is timed.
bool WalkPool::readAndTime(Folder& f, Walker& me)
{
    const bool timed = pace_.load(std::memory_order_relaxed) == Pace::Judging && me.untimed++ % listingsPerTiming == 0;
    const auto began = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (!read(f, me))
        return false;
    if (timed)
        noteLatency(me, std::chrono::steady_clock::now() - began);
    return true;
}

void WalkPool::noteLatency(Walker& me, std::chrono::steady_clock::duration took)
{
    if (!me.latency.note(took) || pace_.load(std::memory_order_relaxed) != Pace::Judging)
        return;
    std::lock_guard lock(mutex_);
    if (pace_.exchange(Pace::Slow) != Pace::Judging)
        return;
    growLocked();
}

// The copying thread's wait for f. It sleeps until a worker wakes it: the
// first to find, once it has read a folder, that the read-ahead reached
// wakeCopierAt_, or a worker that runs dry or gives folders away, or one
// that stages the hit it waits for (take). Each time, copierMayGoOn() says
// whether it goes on.
Folder::State WalkPool::await(Folder& f)
{
    if (!f.finished()) {
        // Where listings wait for round trips, waking is cheap beside them.
        const std::size_t batch = pace_.load() == Pace::Slow ? 0 : copierWakeBatch;
        const std::size_t wakeAt = std::min(readAhead_.load() + batch, settings_.folderLimit);
        std::unique_lock lock(mutex_);
        if (pausedByStop_ && !stopped_()) {
            pausedByStop_ = false; // the stop was withdrawn: walkers go on
            work_.notify_all();
        }
        bool slept = false;
        for (;;) {
            // Said before the test: a worker that reads a folder from now on sees it.
            wakeCopierAt_.store(wakeAt);
            if (copierMayGoOn(f, slept))
                break;
            if (stopped_()) {
                // f is left to the walker reading it, if any: no request
                // of the copier's reaches the source after a stop, and f
                // no longer counts once it is dropped.
                const Folder::State now = f.state.load(std::memory_order_acquire);
                if (now != Folder::State::Unread && now != Folder::State::Reading)
                    break;
                wakeCopierAt_.store(copierAwake);
                return now;
            }
            if (Folder* next = f.finished() ? nullptr : copierTakesNext(f)) {
                wakeCopierAt_.store(copierAwake);
                lock.unlock();
                readForCopier(*next);
                if (!slept && f.finished())
                    break; // most often it read f itself
                lock.lock();
                continue;
            }
            // Asleep, it counts as idle: a walker then shares its stack.
            slept = true;
            ++idle_;
            read_.wait(lock);
            --idle_;
        }
        wakeCopierAt_.store(copierAwake);
    }
    uncount(f);
    return f.state.load(std::memory_order_acquire);
}

// Whether the copying thread, waiting for f, may go on: f is read and, once
// it slept, the walkers are well ahead, or some of them are idle, or folders
// are given away for it to read, or a stop holds them back. Under mutex_,
// f's state read as its readers write it.
bool WalkPool::copierMayGoOn(const Folder& f, bool slept) const
{
    const Folder::State state = f.state.load();
    if (state == Folder::State::Unread || state == Folder::State::Reading)
        return false;
    return !slept || readAhead_.load() >= wakeCopierAt_.load() || idle_.load() > 0 || !ready_.empty() || stopped_();
}

// f no longer counts as read ahead; walkers held at the bound may go on.
void WalkPool::uncount(Folder& f)
{
    if (!f.counted)
        return;
    f.counted = false;
    if (readAhead_.fetch_sub(1) == settings_.folderLimit) {
        std::lock_guard lock(mutex_);
        work_.notify_all();
    }
}

// What the copying thread reads while it needs `awaited`: `awaited` itself
// when no walker has it, else rather than wait the earliest folder given away.
Folder* WalkPool::copierTakesNext(Folder& awaited)
{
    // Given away, the folder awaited is the earliest: every folder before
    // it in walk order is read.
    auto it = !ready_.empty() && *ready_.begin() == &awaited ? ready_.begin() : ready_.find(&awaited);
    if (it == ready_.end()) {
        if (ready_.empty() || mustPause())
            return nullptr;
        it = ready_.begin();
    }
    Folder* next = *it;
    ready_.erase(it);
    return next;
}

void WalkPool::drop(Folder& f)
{
    f.dropped.store(true);
    anyDropped_.store(true);
    std::unique_lock lock(mutex_);
    // f's given-away folders lie together in walk order, from f on.
    for (auto it = ready_.lower_bound(&f); it != ready_.end() && isWithin(*it, &f);)
        it = ready_.erase(it);
    auto readingInside = [&] {
        for (const auto& w : walkers_)
            if (const Folder* r = w->reading.load(); r && isWithin(r, &f))
                return true;
        return false;
    };
    read_.wait(lock, [&] { return !readingInside(); });
    // f's hits given away lie together in walk order too.
    for (auto it = hits_.lower_bound(HitTask{&f, nullptr}); it != hits_.end() && isWithin(it->folder, &f);)
        it = hits_.erase(it);
    lock.unlock();
    std::vector<Folder*> todo{&f};
    while (!todo.empty()) {
        Folder* g = todo.back();
        todo.pop_back();
        if (!g->finished())
            continue; // unread: nothing below it is known
        uncount(*g);
        discardStages(*g);
        for (Folder& sub : g->subfolders)
            todo.push_back(&sub);
    }
    work_.notify_all();
}

std::optional<StagedHit> WalkPool::take(Folder& f, Folder::Match& match)
{
    std::unique_lock lock(mutex_);
    HitStage& hit = *match.stage;
    hits_.erase(HitTask{&f, match.stage});
    // A stage no worker has begun the copying thread runs itself, as a
    // worker would; one being staged it waits for.
    while (hit.state == HitStage::State::Queued || hit.state == HitStage::State::Staging) {
        if (hit.state == HitStage::State::Queued) {
            stage(hit, lock);
            continue;
        }
        awaitedStage_ = &hit;
        read_.wait(lock, [&] { return hit.state != HitStage::State::Staging; });
        awaitedStage_ = nullptr;
    }
    std::optional<StagedHit> staged = copyAhead_->takeLocked(hit);
    lock.unlock();
    match.stage.reset();
    if (staged)
        work_.notify_one(); // room below the bound on bytes staged
    return staged;
}

void WalkPool::discard(Folder& f, Folder::Match& match)
{
    {
        std::lock_guard lock(mutex_);
        hits_.erase(HitTask{&f, match.stage});
        copyAhead_->discardLocked(*match.stage);
    }
    match.stage.reset();
    work_.notify_one(); // a temporary to drop, or room
}

void WalkPool::decided(std::string_view name)
{
    std::lock_guard lock(mutex_);
    copyAhead_->decidedLocked(name);
}

void WalkPool::useDestination(const std::string& path)
{
    std::lock_guard lock(mutex_);
    copyAhead_->useDestinationLocked(path);
}

void WalkPool::dropLater(std::vector<StagedHit>&& hits)
{
    if (hits.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        copyAhead_->dropLaterLocked(std::move(hits));
    }
    work_.notify_all();
}

bool WalkPool::closeOneKept()
{
    std::lock_guard lock(mutex_);
    return copyAhead_ && copyAhead_->closeOneKeptLocked();
}

void WalkPool::discardStages(Folder& g)
{
    if (!copyAhead_ || std::none_of(g.found.begin(), g.found.end(), [](const auto& m) { return m.stage != nullptr; }))
        return;
    {
        std::lock_guard lock(mutex_);
        for (Folder::Match& match : g.found) {
            if (!match.stage)
                continue;
            hits_.erase(HitTask{&g, match.stage});
            copyAhead_->discardLocked(*match.stage);
            match.stage.reset();
        }
    }
    work_.notify_one(); // a temporary to drop, or room
}

} // namespace orvanta::fs
