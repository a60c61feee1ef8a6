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
    : descriptors_(descriptors), names_(names), stopped_(std::move(stopped)), settings_(settings), reading_(1, nullptr)
{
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
        try {
            threads_.emplace_back(&ReadAhead::walk, this, reading_.size() - 1);
        } catch (const std::system_error&) {
            reading_.pop_back(); // fewer walkers; the copying thread reads what they leave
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
    FolderReader reader(descriptors_, names_);
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (!mayBeginLocked(index)) {
            if (stopped_())
                work_.wait_for(lock, stopPollPeriod);
            else
                work_.wait(lock);
            continue;
        }
        Folder& f = **ready_.begin();
        ready_.erase(ready_.begin());
        reading_[index] = &f;
        readAndPublish(f, reader, lock);
        reading_[index] = nullptr;
    }
}

// Reads f outside the lock, then makes its sub-folders available and its
// state final.
void ReadAhead::readAndPublish(Folder& f, FolderReader& reader, std::unique_lock<std::mutex>& lock)
{
    f.state.store(Folder::State::Reading, std::memory_order_relaxed);
    f.counted = true;
    ++readAhead_;
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    const Folder::State state = reader.read(f);
    const auto took = std::chrono::steady_clock::now() - began;
    lock.lock();
    auto hint = ready_.end();
    for (auto it = f.subfolders.rbegin(); it != f.subfolders.rend(); ++it)
        hint = ready_.insert(hint, it->get());
    f.state.store(state, std::memory_order_release);
    noteLatencyLocked(took);
    read_.notify_all();
    if (!f.subfolders.empty())
        work_.notify_all();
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
                if (!copierReader_)
                    copierReader_ = std::make_unique<FolderReader>(descriptors_, names_);
                ready_.erase(&f);
                reading_[0] = &f;
                readAndPublish(f, *copierReader_, lock);
                reading_[0] = nullptr;
            } else {
                read_.wait(lock);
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
    read_.wait(lock, [&] {
        for (Folder* r : reading_)
            if (r && isWithin(r, &f))
                return false;
        return true;
    });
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
