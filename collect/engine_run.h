#pragma once

#include "fs/account.h"
#include "fs/copy/copier.h"
#include "fs/walk/walk_observer.h"
#include "run_account.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class JobState;
namespace orvanta::fs {
class TreeWalk;
struct CopyMeter;
} // namespace orvanta::fs

// One run of the collection worker, from Collect to the end of the job over
// all its passes: what the engine works with, and the engine's view of the
// job. It is held by the thread that runs the engine and by the worker that
// waits for the job's end. A request to a share that never returns can hold
// the engine up for ever; the worker then ends the job without it, from
// what the run did so far, and cuts the run: the engine drops what it was
// doing once the request returns, and tells the job nothing more.
//
// Locks: the job's mutex, then accountLock_; never the other way round.
class EngineRun final : public orvanta::fs::WalkObserver {
public:
    using Clock = std::chrono::steady_clock;

    EngineRun(JobState& job, orvanta::fs::CopyMeter& meter, bool dryRun);

    // The engine's view of the job; once the job has ended, a cut run says
    // nothing to it.
    bool stopRequested() override;
    void searching(std::string_view name) override;
    void stopping() override;
    std::shared_ptr<const orvanta::fs::NameIndex> names() override;
    std::string destination() override;
    void sourceLost() override;

    // For the engine: a pass begins with `walk`, and the pass ends, its
    // account joining the run's. `longestName`: see RunAccount::addPass.
    void beginPass(const orvanta::fs::TreeWalk& walk);
    void endPass(std::size_t longestName);

    // The run's account so far: the passes ended, the pass under way as far
    // as it came, and the copier's. Safe on any thread.
    orvanta::fs::Account account() const;

    orvanta::fs::Copier copier; // the engine's alone, but for its account

    // Under the job's mutex; the worker waits on `changed` for them.
    bool ended = false;                         // the job's end is written, by the engine or without it
    bool engineDone = false;                    // the engine's thread is about to return
    std::optional<Clock::time_point> stopSince; // a stop or quitting was asked for
    std::optional<Clock::time_point> lostSince; // the walk found the source's share gone
    std::condition_variable changed;

    // Quitting, or the job ended without the engine: it stops, and drops the
    // copy in progress. Raised under the job's mutex, read by the engine
    // without it.
    std::atomic<bool> cut{false};

private:
    JobState& job_;
    // What the engine did: the copier and the walk write their accounts
    // under it, the engine ends a pass under it, and a worker ending the job
    // without the engine reads them under it.
    mutable std::mutex accountLock_;
    orvanta::fs::RunAccount passes_;              // the passes ended; under accountLock_
    const orvanta::fs::TreeWalk* walk_ = nullptr; // the pass under way; under accountLock_
};
