#include "read_ahead.h"

#include "folder_descriptors.h"
#include "folder_reader.h"

#include <system_error>

namespace orvanta::fs {

namespace {

// A listing that takes longer than this on average is waiting for a round
// trip (a network share, FUSE, a busy disk): then many listings go in flight.
constexpr double slowListingMicros = 1000;
constexpr std::size_t listingsBeforeJudging = 8;
// While a stop is requested, idle walkers look this often whether it was withdrawn.
constexpr auto stopPollPeriod = std::chrono::milliseconds(10);

} // namespace

ReadAhead::ReadAhead(FolderDescriptors& descriptors, const NameIndex& names, std::function<bool()> stopped, Settings settings)
    : descriptors_(descriptors), names_(names), stopped_(std::move(stopped)), settings_(settings), reading_(1, nullptr),
      readers_(1)
{
    copierReader_ = std::make_unique<FolderReader>(descriptors_, names_);
}

ReadAhead::~ReadAhead()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void ReadAhead::start(Folder& root, bool slowFileSystem)
{
    std::lock_guard lock(mutex_);
    ready_.insert(&root);
    unsigned wanted = settings_.walkers;
    if (wanted == 0)
        wanted = slowFileSystem ? settings_.slowWalkers : settings_.fastWalkers;
    // One walker is the copying thread alone: a walk by one thread, no read-ahead.
    if (wanted > 1)
        addWalkersLocked(wanted);
}

unsigned ReadAhead::walkersStarted() const
{
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(threads_.size());
}

// Every thread that reads holds up to two descriptors at once (a folder and
// the one it opens inside it) and the copying thread one: walkers beyond what
// the budget allows for that would only wait.
void ReadAhead::addWalkersLocked(unsigned count)
{
    const std::size_t budget = descriptors_.limit();
    const std::size_t most = budget > 3 ? budget - 3 : 1;
    for (unsigned i = 0; i < count && threads_.size() < most; ++i) {
        reading_.push_back(nullptr);
        readers_.push_back(std::make_unique<FolderReader>(descriptors_, names_));
        try {
            threads_.emplace_back(&ReadAhead::walk, this, reading_.size() - 1);
        } catch (const std::system_error&) {
            reading_.pop_back(); // fewer walkers; the copying thread reads what they leave
            readers_.pop_back();
            break;
        }
    }
    active_ = static_cast<unsigned>(threads_.size());
}

bool ReadAhead::mayBeginLocked(std::size_t index) const
{
    return index <= active_ && !ready_.empty() && readAhead_ < settings_.folderLimit && !stopped_();
}

void ReadAhead::walk(std::size_t index)
{
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (!mayBeginLocked(index)) {
            ++idleWalkers_;
            if (stopped_())
                work_.wait_for(lock, stopPollPeriod);
            else
                work_.wait(lock);
            --idleWalkers_;
            continue;
        }
        readLocked(**ready_.begin(), index, lock);
    }
}

// Takes f from the folders to read, reads it outside the lock, then makes
// its sub-folders available and its state final.
void ReadAhead::readLocked(Folder& f, std::size_t reader, std::unique_lock<std::mutex>& lock)
{
    ready_.erase(&f);
    reading_[reader] = &f;
    f.state.store(Folder::State::Reading, std::memory_order_relaxed);
    f.counted = true;
    ++readAhead_;
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    const Folder::State state = (reader == 0 ? *copierReader_ : *readers_[reader]).read(f);
    const auto took = std::chrono::steady_clock::now() - began;
    lock.lock();
    reading_[reader] = nullptr;
    auto hint = ready_.end();
    for (auto it = f.subfolders.rbegin(); it != f.subfolders.rend(); ++it)
        hint = ready_.insert(hint, it->get());
    f.state.store(state, std::memory_order_release);
    noteLatencyLocked(took);
    if (copierWaits_)
        read_.notify_one();
    for (std::size_t i = 0; i < f.subfolders.size() && i < idleWalkers_; ++i)
        work_.notify_one();
}

void ReadAhead::noteLatencyLocked(std::chrono::steady_clock::duration took)
{
    const double micros = std::chrono::duration<double, std::micro>(took).count();
    meanMicros_ = timed_ == 0 ? micros : 0.875 * meanMicros_ + 0.125 * micros;
    ++timed_;
    if (settings_.walkers == 0 && timed_ >= listingsBeforeJudging && meanMicros_ > slowListingMicros
        && active_ < settings_.slowWalkers) {
        addWalkersLocked(settings_.slowWalkers - active_);
        work_.notify_all();
    }
}

Folder::State ReadAhead::await(Folder& f)
{
    if (!f.finished()) {
        std::unique_lock lock(mutex_);
        while (!f.finished()) {
            if (f.state.load(std::memory_order_relaxed) == Folder::State::Unread) {
                // No walker has begun it: the copying thread reads it itself.
                readLocked(f, 0, lock);
            } else if (!ready_.empty() && readAhead_ < settings_.folderLimit && !stopped_()) {
                // Rather than wait for the walker, read the next folder after it.
                readLocked(**ready_.begin(), 0, lock);
            } else {
                copierWaits_ = true;
                read_.wait(lock);
                copierWaits_ = false;
            }
        }
    }
    if (f.counted) {
        std::lock_guard lock(mutex_);
        f.counted = false;
        if (readAhead_-- == settings_.folderLimit)
            work_.notify_all();
    }
    return f.state.load(std::memory_order_acquire);
}

void ReadAhead::drop(Folder& f)
{
    std::unique_lock lock(mutex_);
    auto dropUnread = [&] {
        // f's unread folders lie together in walk order, from f on.
        for (auto it = ready_.lower_bound(&f); it != ready_.end() && isWithin(*it, &f);)
            it = ready_.erase(it);
    };
    dropUnread();
    copierWaits_ = true;
    read_.wait(lock, [&] {
        for (Folder* r : reading_)
            if (r && isWithin(r, &f))
                return false;
        return true;
    });
    copierWaits_ = false;
    dropUnread(); // what the last readers inside it found
    std::vector<Folder*> todo{&f};
    while (!todo.empty()) {
        Folder* g = todo.back();
        todo.pop_back();
        if (g->counted) {
            g->counted = false;
            --readAhead_;
        }
        for (auto& sub : g->subfolders)
            todo.push_back(sub.get());
    }
    work_.notify_all();
}

} // namespace orvanta::fs
