#include "fs/walk/read_ahead.h"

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

// Shown by debuggers and profilers.
void nameThisThread()
{
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), "walker");
#elif defined(__APPLE__)
    ::pthread_setname_np("walker");
#endif
}

} // namespace

ReadAhead::ReadAhead(FolderDescriptors& descriptors, const NameIndex& names, std::function<bool()> stopped,
                     Settings settings)
    : descriptors_(descriptors), names_(names), stopped_(std::move(stopped)), settings_(settings)
{
    copier_.reader
        = std::make_unique<FolderReader>(descriptors, names, FolderDescriptors::WhenShort::Wait, settings.copyAhead);
}

ReadAhead::~ReadAhead()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    work_.notify_all();
    descriptors_.budget().wakeAll(); // walkers that gave way
    for (auto& w : walkers_)
        w->thread.join();
}

void ReadAhead::start(Folder& root, bool slowFileSystem)
{
    std::lock_guard lock(mutex_);
    ready_.insert(&root);
    unsigned wanted = settings_.walkers;
    if (wanted == 0)
        wanted = slowFileSystem ? settings_.slowWalkers : settings_.fastWalkers;
    // The copying thread is one of them.
    if (wanted > 1)
        addWalkersLocked(wanted - 1);
    grown_ = settings_.walkers != 0 || slowFileSystem;
    slow_ = wanted > settings_.fastWalkers;
}

unsigned ReadAhead::walkersStarted() const
{
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(walkers_.size());
}

// Every thread that reads holds up to two descriptors at once (a folder and
// the one it opens inside it) and the copying thread one: walkers beyond what
// the budget allows for that would only wait.
void ReadAhead::addWalkersLocked(unsigned count)
{
    if (quit_)
        return; // the walkers are being joined
    const std::size_t budget = descriptors_.limit();
    const std::size_t most = budget > 3 ? budget - 3 : 1;
    for (unsigned i = 0; i < count && walkers_.size() < most; ++i) {
        auto walker = std::make_unique<Walker>();
        walker->reader = std::make_unique<FolderReader>(descriptors_, names_, FolderDescriptors::WhenShort::GiveWay,
                                                        settings_.copyAhead);
        Walker& w = *walker;
        try {
            w.thread = std::thread(&ReadAhead::walk, this, std::ref(w));
        } catch (const std::system_error&) {
            break; // fewer walkers; the copying thread reads what they leave
        }
        walkers_.push_back(std::move(walker));
    }
}

bool ReadAhead::mustPause() const
{
    return readAhead_.load(std::memory_order_relaxed) >= settings_.folderLimit || stopped_();
}

void ReadAhead::walk(Walker& me)
{
    nameThisThread();
    while (!quit_.load(std::memory_order_relaxed)) {
        if (me.stack.empty() && !takeGivenAway(me))
            continue;
        if (mustPause()) {
            // Whatever it holds must stay within reach of the copying
            // thread; it waits in takeGivenAway.
            giveAway(me, me.stack.size());
            continue;
        }
        readNext(me);
    }
}

// Reads the latest folder of the walker's stack, then shares its stack.
void ReadAhead::readNext(Walker& me)
{
    Folder& f = *me.stack.back();
    me.stack.pop_back();
    if (!readAndTime(f, me))
        return;
    // Where listings are slow, every folder found is given away, so that the
    // many walkers always take the earliest in walk order: they stay close
    // together, and so do the folders they need open.
    if (slow_.load(std::memory_order_relaxed))
        giveAway(me, me.stack.size());
    else if (idle_.load(std::memory_order_relaxed) > 0 && me.stack.size() >= 2)
        giveAway(me, me.stack.size() / 2);
}

// The copying thread keeps nothing for itself: what it finds is given away at
// once, so that walkers take the folders nearest to where it consumes.
void ReadAhead::readForCopier(Folder& f)
{
    if (!readAndTime(f, copier_))
        return;
    giveAway(copier_, copier_.stack.size());
}

// Waits for a folder given away; false when there is none to take yet.
bool ReadAhead::takeGivenAway(Walker& me)
{
    std::unique_lock lock(mutex_);
    if (quit_)
        return false;
    if (ready_.empty() || mustPause()) {
        // Woken by folders given away, by room below the bound, and by the
        // copying thread when it waits for a folder (a stop withdrawn).
        ++idle_;
        if (copierWaiting_.exchange(false))
            read_.notify_all();
        if (stopped_())
            pausedByStop_ = true;
        work_.wait(lock);
        --idle_;
        return false;
    }
    me.stack.push_back(*ready_.begin());
    ready_.erase(ready_.begin());
    return true;
}

// Gives away the `count` latest folders of the reader's stack.
void ReadAhead::giveAway(Walker& me, std::size_t count)
{
    if (count == 0)
        return;
    {
        std::lock_guard lock(mutex_);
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
    if (count >= idle_.load())
        work_.notify_all();
    else
        for (std::size_t i = 0; i < count; ++i)
            work_.notify_one();
    if (copierWaiting_.load()) // set under mutex_ before it sleeps
        read_.notify_all();
}

// Reads f unless it lies in a dropped subtree. The sub-folders go on the
// reader's stack before f's state becomes final.
bool ReadAhead::read(Folder& f, Walker& me)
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
    f.state.store(state, std::memory_order_release);
    doneReading(me);
    if (awaited_.load() == &f)
        awaitedRead_.store(true);
    if (awaitedRead_.load(std::memory_order_relaxed)
        && readAhead_.load(std::memory_order_relaxed) >= wakeCopierAt_.load(std::memory_order_relaxed))
        wakeCopier();
    return true;
}

// A walker that found no descriptor to spare: f and the rest of its stack go
// back unread, for the copying thread to read as it needs them with the
// descriptors freed meanwhile, and the walker waits until a descriptor is
// given back (or could be) before it tries again.
void ReadAhead::giveWay(Folder& f, Walker& me)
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
void ReadAhead::doneReading(Walker& me)
{
    me.reading.store(nullptr);
    if (anyDropped_.load()) {
        std::lock_guard lock(mutex_);
        read_.notify_all();
    }
}

void ReadAhead::wakeCopier()
{
    if (!copierWaiting_.exchange(false))
        return;
    std::lock_guard lock(mutex_);
    read_.notify_all();
}

// Stops at the first folder passed over: what lies above it may be gone.
bool ReadAhead::droppedAbove(const Folder& f) const
{
    for (const Folder* g = &f; g; g = g->parent)
        if (g->dropped.load())
            return true;
    return false;
}

// Reads f; while the number of walkers may still grow, one listing in a few
// is timed.
bool ReadAhead::readAndTime(Folder& f, Walker& me)
{
    const bool timed = !grown_.load(std::memory_order_relaxed) && me.untimed++ % listingsPerTiming == 0;
    const auto began = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (!read(f, me))
        return false;
    if (timed)
        noteLatency(me, std::chrono::steady_clock::now() - began);
    return true;
}

void ReadAhead::noteLatency(Walker& me, std::chrono::steady_clock::duration took)
{
    if (!me.latency.note(took) || grown_.load(std::memory_order_relaxed))
        return;
    std::lock_guard lock(mutex_);
    if (grown_.exchange(true))
        return;
    slow_ = true;
    const std::size_t others = settings_.slowWalkers > 1 ? settings_.slowWalkers - 1 : 0;
    addWalkersLocked(others > walkers_.size() ? static_cast<unsigned>(others - walkers_.size()) : 0);
}

Folder::State ReadAhead::await(Folder& f)
{
    if (!f.finished()) {
        awaitedRead_.store(false);
        awaited_.store(&f);
        // Where listings wait for round trips, waking is cheap beside them.
        const std::size_t batch = slow_.load() ? 0 : copierWakeBatch;
        wakeCopierAt_.store(std::min(readAhead_.load() + batch, settings_.folderLimit));
        std::unique_lock lock(mutex_);
        if (pausedByStop_ && !stopped_()) {
            pausedByStop_ = false; // the stop was withdrawn: walkers go on
            work_.notify_all();
        }
        bool slept = false;
        for (;;) {
            // Said before the test: a walker that reads f from now on wakes it.
            copierWaiting_.store(true);
            if (copierDoneWaiting(f, slept))
                break;
            if (stopped_()) {
                // f is left to the walker reading it, if any: no request
                // of the copier's reaches the source after a stop, and f
                // no longer counts once it is dropped.
                const Folder::State now = f.state.load(std::memory_order_acquire);
                if (now != Folder::State::Unread && now != Folder::State::Reading)
                    break;
                copierWaiting_.store(false);
                awaited_.store(nullptr);
                return now;
            }
            if (Folder* next = f.finished() ? nullptr : copierTakesNext(f)) {
                copierWaiting_.store(false);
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
        copierWaiting_.store(false);
        awaited_.store(nullptr);
    }
    uncount(f);
    return f.state.load(std::memory_order_acquire);
}

// Whether the copying thread, waiting for f, may go on: f is read and, once
// it slept, the walkers are well ahead, or some of them are idle, or folders
// are given away for it to read, or a stop holds them back. Under mutex_.
bool ReadAhead::copierDoneWaiting(const Folder& f, bool slept) const
{
    if (!f.finished())
        return false;
    return !slept || readAhead_.load() >= wakeCopierAt_.load() || idle_.load() > 0 || !ready_.empty() || stopped_();
}

// f no longer counts as read ahead; walkers held at the bound may go on.
void ReadAhead::uncount(Folder& f)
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
Folder* ReadAhead::copierTakesNext(Folder& awaited)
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

void ReadAhead::drop(Folder& f)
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
    lock.unlock();
    std::vector<Folder*> todo{&f};
    while (!todo.empty()) {
        Folder* g = todo.back();
        todo.pop_back();
        if (!g->finished())
            continue; // unread: nothing below it is known
        uncount(*g);
        for (Folder& sub : g->subfolders)
            todo.push_back(&sub);
    }
    work_.notify_all();
}

} // namespace orvanta::fs
