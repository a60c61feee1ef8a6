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
    if (ended_)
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

bool WalkPool::mustPauseLocked() const
{
    return readAhead_ >= settings_.folderLimit || stopped_();
}

// A worker's loop: its own hits first (they come before the sub-folders of
// the folder they were found in), then its own folders, then what was given
// away; once the walk ends, it drops what was staged and not taken.
void WalkPool::walk(Walker& me)
{
    nameThisThread();
    for (bool goesOn = true; goesOn;) {
        if (!me.hits.empty())
            goesOn = stageOwn(me);
        else if (me.begun || !me.stack.empty())
            goesOn = readNext(me);
        else
            goesOn = takeWork(me);
    }
    me.hits.clear();
    {
        std::lock_guard lock(mutex_);
        ++draining_;
    }
    read_.notify_all();
    drain();
}

// Reads the latest folder of the walker's stack (which shares its stack as
// it ends the folder); false once the walk ended.
bool WalkPool::readNext(Walker& me)
{
    Folder& f = me.begun ? *me.begun : *me.stack.back();
    if (!me.begun)
        me.stack.pop_back();
    switch (read(f, me)) {
    case Read::Done:
    case Read::GaveWay:
        return true;
    case Read::PassedOver:
        giveAway(me, 0); // counted no longer as listing
        return true;
    case Read::Paused:
        // Whatever it holds must stay within reach of the copying thread;
        // it waits in takeWork.
        me.stack.push_back(&f);
        giveAway(me, me.stack.size());
        return true;
    case Read::Ended:
        return false;
    }
    return true;
}

// Takes the earliest task given away in walk order that may begin now: a
// folder to read (unless the read-ahead is at its bound or a stop holds it
// back), or a hit to stage (unless the copies ahead are at theirs); drops a
// temporary that lost first; else waits. False once the walk ended.
bool WalkPool::takeWork(Walker& me)
{
    std::unique_lock lock(mutex_);
    if (ended_)
        return false;
    if (dropOne(lock))
        return true;
    const bool listingBounded = hitsOffered_ && pace_ == Pace::Slow;
    Folder* folder = ready_.empty() || mustPauseLocked() || (listingBounded && listing_ >= settings_.slowWalkers)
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
    return !ended_;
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
    std::size_t shared = 0;
    std::size_t toWake = 0;
    {
        std::lock_guard lock(mutex_);
        if (ended_)
            return;
        const bool share = &me == &copier_ || pace_ == Pace::Slow;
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
            if (pace_ == Pace::Slow && settings_.walkers == 0)
                growLocked();
        }
        toWake = std::min<std::size_t>(shared, idle_ + 1);
    }
    for (std::size_t i = 0; i < toWake; ++i)
        work_.notify_one();
}

// Stages the worker's next own hit, or gives it away while the copies ahead
// are at their bound. False once the walk ended.
bool WalkPool::stageOwn(Walker& me)
{
    HitTask task = std::move(me.hits.back());
    me.hits.pop_back();
    std::unique_lock lock(mutex_);
    if (ended_)
        return false;
    if (task.stage->state != HitStage::State::Queued)
        return true; // the copier took it back
    if (!copyAhead_->mayBeginLocked()) {
        // Given away only while its folder is sure to stay (what lies above
        // a subtree passed over may be gone, and the order asks for it).
        if (!anyDropped_ || !droppedAbove(*task.folder))
            hits_.insert(std::move(task));
        return true;
    }
    stage(*task.stage, lock);
    return true;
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
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        wakes = giveAwayLocked(me, count);
    }
    wake(wakes);
}

WalkPool::Wakes WalkPool::giveAwayLocked(Walker& me, std::size_t count)
{
    Wakes wakes;
    const bool doneListing = std::exchange(me.listing, false);
    if (doneListing) {
        --listing_;
        wakes.workers = 1; // room for another listing
    }
    if (count == 0)
        return wakes;
    auto hint = ready_.end();
    // A folder of a subtree passed over is left out: the folders above that
    // subtree may be gone already. In walk order, each just after the one
    // before: inserted at the hint in constant time.
    for (std::size_t i = count; i-- > 0;)
        if (!anyDropped_ || !droppedAbove(*me.stack[i]))
            hint = std::next(ready_.insert(hint, me.stack[i]));
    me.stack.erase(me.stack.begin(), me.stack.begin() + static_cast<std::ptrdiff_t>(count));
    // One idle walker for each folder given: waking them all, where every
    // folder found is given away, has them queue for the lock for nothing.
    wakes.workers = count;
    wakes.allWorkers = count >= idle_;
    wakes.copier = copierWaits(); // folders for it to read
    return wakes;
}

void WalkPool::wake(const Wakes& wakes)
{
    if (wakes.allWorkers)
        work_.notify_all();
    else
        for (std::size_t i = 0; i < wakes.workers; ++i)
            work_.notify_one();
    if (wakes.copier)
        read_.notify_all();
}

// Reads f unless it lies in a subtree passed over, the walkers must pause or
// the walk ended, f being begun here unless the reader began it already
// (beginNextLocked). The sub-folders go on the reader's stack before f's
// state becomes final.
WalkPool::Read WalkPool::read(Folder& f, Walker& me)
{
    bool timed = me.beganTimed;
    if (std::exchange(me.begun, nullptr) != &f) {
        std::lock_guard lock(mutex_);
        if (const Read r = beginLocked(f, me, timed); r != Read::Done)
            return r;
    }
    const auto began = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const Folder::State state = me.reader->read(f);
    if (state == Folder::State::Unread) {
        giveWay(f, me);
        return Read::GaveWay;
    }
    const auto took = timed ? std::chrono::steady_clock::now() - began : std::chrono::steady_clock::duration{};
    finishRead(f, me, state);
    if (timed)
        noteLatency(me, took);
    return Read::Done;
}

// Whether the reader `me` may begin f now (Done); if so, f is being read and
// counts as read ahead. Under mutex_.
WalkPool::Read WalkPool::beginLocked(Folder& f, Walker& me, bool& timed)
{
    if (ended_)
        return Read::Ended;
    if (anyDropped_ && droppedAbove(f))
        return Read::PassedOver;
    if (&me != &copier_ && mustPauseLocked())
        return Read::Paused;
    me.reading = &f;
    f.counted = true;
    ++readAhead_;
    f.state.store(Folder::State::Reading, std::memory_order_relaxed);
    // While the number of walkers may still grow, one listing in a few is timed.
    timed = pace_ == Pace::Judging && me.untimed++ % listingsPerTiming == 0;
    return Read::Done;
}

// A worker that keeps folders of its own, and no hits to stage first, begins
// the next in the hold of the lock that ended the one before: on a quick
// disk, many workers meet at the lock once a folder instead of twice.
// Under mutex_.
void WalkPool::beginNextLocked(Walker& me)
{
    if (&me == &copier_ || me.stack.empty() || !me.hits.empty())
        return;
    Folder& next = *me.stack.back();
    if (beginLocked(next, me, me.beganTimed) != Read::Done)
        return; // readNext() meets the same again and acts on it
    me.stack.pop_back();
    me.begun = &next;
}

// Makes f's state final, with its sub-folders on the reader's stack, and
// shares the stack: all of it where listings are slow (so that the many
// walkers always take the earliest in walk order: they stay close together,
// and so do the folders they need open) or for the copying thread, else half
// of it while others are idle. Wakes the copying thread when it waits for
// this much read-ahead, or for the workers to leave a subtree it passes over.
void WalkPool::finishRead(Folder& f, Walker& me, Folder::State state)
{
    for (std::size_t i = f.subfolders.size(); i-- > 0;)
        me.stack.push_back(&f.subfolders[i]);
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        f.state.store(state, std::memory_order_release);
        me.reading = nullptr;
        std::size_t count = 0;
        if (&me == &copier_ || pace_ == Pace::Slow)
            count = me.stack.size();
        else if (idle_ > 0 && me.stack.size() >= 2)
            count = me.stack.size() / 2;
        wakes = giveAwayLocked(me, count);
        if (anyDropped_ || (copierWaits() && readAhead_ >= wakeCopierAt_)) {
            wakeCopierAt_ = copierAwake;
            wakes.copier = true;
        }
        beginNextLocked(me);
    }
    wake(wakes);
}

// A walker that found no descriptor to spare: f and the rest of its stack go
// back unread, for the copying thread to read as it needs them with the
// descriptors freed meanwhile, and the walker waits until a descriptor is
// given back (or could be) before it tries again.
void WalkPool::giveWay(Folder& f, Walker& me)
{
    const std::uint64_t seen = descriptors_.budget().changes();
    Wakes wakes;
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        const bool atBound = uncountLocked(f);
        f.state.store(Folder::State::Unread, std::memory_order_release);
        me.reading = nullptr;
        me.stack.push_back(&f);
        wakes = giveAwayLocked(me, me.stack.size());
        wakes.allWorkers = wakes.allWorkers || atBound;
        wakes.copier = wakes.copier || anyDropped_;
        ended = ended_;
    }
    wake(wakes);
    if (!ended)
        descriptors_.budget().waitForChangeSince(seen);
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
    return wakeCopierAt_ != copierAwake;
}

// Stops at the first folder passed over: what lies above it may be gone.
bool WalkPool::droppedAbove(const Folder& f) const
{
    for (const Folder* g = &f; g; g = g->parent)
        if (g->dropped)
            return true;
    return false;
}

void WalkPool::noteLatency(Walker& me, std::chrono::steady_clock::duration took)
{
    if (!me.latency.note(took))
        return;
    std::lock_guard lock(mutex_);
    if (pace_ != Pace::Judging)
        return;
    pace_ = Pace::Slow;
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
        std::unique_lock lock(mutex_);
        if (takeOffUncountedLocked())
            work_.notify_all();
        // Where listings wait for round trips, waking is cheap beside them.
        const std::size_t batch = pace_ == Pace::Slow ? 0 : copierWakeBatch;
        uncountBatch_
            = pace_ == Pace::Slow ? 1 : std::clamp<std::size_t>(settings_.folderLimit / 64, 1, copierWakeBatch);
        const std::size_t wakeAt = std::min(readAhead_ + batch, settings_.folderLimit);
        if (pausedByStop_ && !stopped_()) {
            pausedByStop_ = false; // the stop was withdrawn: walkers go on
            work_.notify_all();
        }
        bool slept = false;
        for (;;) {
            wakeCopierAt_ = wakeAt;
            if (copierMayGoOn(f, slept))
                break;
            if (stopped_()) {
                // f is left to the walker reading it, if any: no request
                // of the copier's reaches the source after a stop, and f
                // no longer counts once it is dropped.
                const Folder::State now = f.state.load(std::memory_order_acquire);
                if (now != Folder::State::Unread && now != Folder::State::Reading)
                    break;
                wakeCopierAt_ = copierAwake;
                return now;
            }
            if (Folder* next = f.finished() ? nullptr : copierTakesNext(f)) {
                wakeCopierAt_ = copierAwake;
                lock.unlock();
                // It keeps nothing for itself: what it finds is given away
                // as it ends the folder (finishRead), so that walkers take
                // the folders nearest to where it consumes.
                read(*next, copier_);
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
        if (lock.owns_lock()) // else it was set so before the lock was released
            wakeCopierAt_ = copierAwake;
    }
    uncountSoon(f);
    return f.state.load(std::memory_order_acquire);
}

// Whether the copying thread, waiting for f, may go on: f is read and, once
// it slept, the walkers are well ahead, or some of them are idle, or folders
// are given away for it to read, or a stop holds them back. Under mutex_.
bool WalkPool::copierMayGoOn(const Folder& f, bool slept) const
{
    if (!f.finished())
        return false;
    return !slept || readAhead_ >= wakeCopierAt_ || idle_ > 0 || !ready_.empty() || stopped_();
}

// For the copying thread, f consumed: it no longer counts as read ahead,
// taken off with those before it once there are a batch of them. f is
// finished, so no worker touches f.counted any more.
void WalkPool::uncountSoon(Folder& f)
{
    if (!f.counted)
        return;
    f.counted = false;
    if (++uncounted_ < uncountBatch_)
        return;
    bool atBound = false;
    {
        std::lock_guard lock(mutex_);
        atBound = takeOffUncountedLocked();
    }
    if (atBound)
        work_.notify_all();
}

// Under mutex_: the folders the copying thread consumed are taken off the
// read-ahead; true when walkers held at the bound may go on.
bool WalkPool::takeOffUncountedLocked()
{
    return takeOffReadAheadLocked(std::exchange(uncounted_, 0));
}

bool WalkPool::uncountLocked(Folder& f)
{
    if (!f.counted)
        return false;
    f.counted = false;
    return takeOffReadAheadLocked(1);
}

// Under mutex_; true when the walkers held at the bound are to be woken:
// once the copying thread has taken an eighth of the bound, so that it does
// not meet them all at the lock for every folder it takes.
bool WalkPool::takeOffReadAheadLocked(std::size_t count)
{
    const std::size_t mark = settings_.folderLimit - settings_.folderLimit / 8;
    const bool crosses = readAhead_ >= mark && readAhead_ - count < mark;
    readAhead_ -= count;
    return crosses;
}

// What the copying thread reads while it needs `awaited`: `awaited` itself
// when no walker has it, else rather than wait the earliest folder given away.
Folder* WalkPool::copierTakesNext(Folder& awaited)
{
    // Given away, the folder awaited is the earliest: every folder before
    // it in walk order is read.
    auto it = !ready_.empty() && *ready_.begin() == &awaited ? ready_.begin() : ready_.find(&awaited);
    if (it == ready_.end()) {
        if (ready_.empty() || mustPauseLocked())
            return nullptr;
        it = ready_.begin();
    }
    Folder* next = *it;
    ready_.erase(it);
    return next;
}

void WalkPool::drop(Folder& f)
{
    std::unique_lock lock(mutex_);
    f.dropped = true;
    anyDropped_ = true;
    // f's given-away folders lie together in walk order, from f on.
    for (auto it = ready_.lower_bound(&f); it != ready_.end() && isWithin(*it, &f);)
        it = ready_.erase(it);
    auto readingInside = [&] {
        for (const auto& w : walkers_)
            if (const Folder* r = w->reading; r && isWithin(r, &f))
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
        uncountSoon(*g);
        discardStages(*g);
        for (Folder& sub : g->subfolders)
            todo.push_back(&sub);
    }
    lock.lock();
    takeOffUncountedLocked(); // the walkers are woken below whatever it says
    lock.unlock();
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
