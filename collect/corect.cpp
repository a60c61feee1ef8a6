#include "corect.h"

#include "collect_request.h"
#include "engine_run.h"
#include "fs/directory.h"
#include "fs/walk/tree_walk.h"
#include "fs/walk/walk_pool.h"
#include "job_state.h"
#include "share_probe.h"

#include <algorithm>

namespace {

using Clock = EngineRun::Clock;
using namespace std::chrono_literals;

// How long a stop waits for the engine before the job ends without it:
// longer than a stop takes on a share that answers, within what a stop may
// take at most.
constexpr auto stopWait = 250ms;
// How long the engine has to end its run once its walk found the source's
// share gone: the workers' requests to that share are still out.
constexpr auto lostWait = 2s;
// Where nothing moved for stallWait (no folder entered, no data copied, as
// looked at every lookPeriod), the shares are asked whether they answer,
// each given answerWait: a few round trips of a share over a satellite.
constexpr auto stallWait = 2s;
constexpr auto lookPeriod = 500ms;
constexpr auto answerWait = 3s;
// How long quitting waits for the engine to drop its copy in progress, once
// the job has ended: far longer than a drop takes, unless a request that
// does not return holds the engine up.
constexpr auto quitWait = 5s;

} // namespace

corect::corect(JobState& job, QObject* parent) : QThread(parent), job_(job)
{
    setObjectName(QString());
}

corect::~corect()
{
    abandon();
    joinEngines(true);
}

void corect::request()
{
    {
        std::lock_guard lock(job_.mutex);
        if (walking_) {
            passRequested_ = true;
            return;
        }
        walking_ = true;
    }
    join(); // a run that has written its end texts is about to return
    // Cleared here, not by the run: a Stop pressed before the new thread
    // gets going must stop it.
    job_.gstop = false;
    start();
}

void corect::stop()
{
    stopRun(false);
}

void corect::abandon()
{
    stopRun(true);
    join();
    std::unique_lock lock(job_.mutex);
    if (run_)
        run_->changed.wait_for(lock, quitWait, [&] { return run_->engineDone; });
}

void corect::stopRun(bool quitting)
{
    std::lock_guard lock(job_.mutex);
    job_.gstop = true;
    if (!run_)
        return;
    if (quitting)
        run_->cut = true;
    if (!run_->stopSince)
        run_->stopSince = Clock::now();
    run_->changed.notify_all();
}

void corect::join()
{
    wait();
    // The run's last act is under this lock; taking it too makes the end of
    // the run visible to tools that cannot see inside QThread::wait().
    std::lock_guard lock(job_.mutex);
}

void corect::run()
{
    joinEngines(false);
    auto engineRun = std::make_shared<EngineRun>(job_, meter_, dryRun_);
    {
        std::lock_guard lock(job_.mutex);
        run_ = engineRun;
        if (job_.gstop)
            engineRun->stopSince = Clock::now();
    }
    engines_.push_back(Engine{std::thread([this, engineRun] { runEngine(*engineRun); }), engineRun});
    awaitEnd(*engineRun);
}

// The engine's thread: the passes of a run, then the end of the job, unless
// the job ended without it meanwhile.
void corect::runEngine(EngineRun& run)
{
    std::unique_ptr<orvanta::fs::WalkPool> endingCopies;
    std::uint64_t folders = 0;
    do {
        orvanta::fs::TreeWalk walk(run, run.copier, walkerSetting_.load());
        walk.leaveRemovalToCaller();
        const std::string source = job_.sourceFolderBytes();
        run.beginPass(walk);
        walk.run(source);
        folders += walk.foldersSearched();
        run.copier.finish();
        run.endPass(
            std::max(orvanta::fs::longestNameAt(source), orvanta::fs::longestNameAt(job_.destinationFolderBytes())));
        endingCopies = walk.takeCopiesAhead();
        if (!run.cut) {
            folders_ = folders;
            copied_ = run.copier.copied();
        }
    } while (anotherPassWanted(run));
    endingCopies.reset(); // what was made ahead and not taken goes, after the end of the job
    std::lock_guard lock(job_.mutex);
    run.engineDone = true;
    run.changed.notify_all();
}

// Ends the job unless Collect asked for another pass meanwhile; the end
// writes happen in the same hold of the lock as that decision, and nothing
// of the run follows them.
bool corect::anotherPassWanted(EngineRun& run)
{
    std::lock_guard lock(job_.mutex);
    if (run.ended)
        return false; // without the engine
    if (passRequested_ && !job_.gstop && !run.cut) {
        passRequested_ = false;
        return true;
    }
    endJobLocked(run, run.account());
    return false;
}

void corect::endJobLocked(EngineRun& run, orvanta::fs::Account&& account)
{
    passRequested_ = false;
    walking_ = false;
    job_.setAccountLocked(std::move(account));
    job_.gstop = true;
    job_.setMessageLocked(CollectText::finished);
    run.ended = true;
    run.changed.notify_all();
}

// Waits until the job has ended. Where the engine is held up, the job ends
// without it: once a stop has waited stopWait, once the walk found the
// source's share gone lostWait ago, or once nothing moved for stallWait and
// a share does not answer.
void corect::awaitEnd(EngineRun& run)
{
    std::unique_lock lock(job_.mutex);
    auto moved = [&] {
        return job_.foldersSearchedLocked() + meter_.bytes.load(std::memory_order_relaxed)
            + meter_.items.load(std::memory_order_relaxed);
    };
    std::uint64_t seen = moved();
    Clock::time_point lastMove = Clock::now();
    Clock::time_point look = lastMove + lookPeriod;
    while (!run.ended) {
        if (job_.gstop && !run.stopSince) // raised by the flag alone
            run.stopSince = Clock::now();
        Clock::time_point until = look;
        if (run.stopSince)
            until = std::min(until, *run.stopSince + stopWait);
        if (run.lostSince)
            until = std::min(until, *run.lostSince + lostWait);
        run.changed.wait_until(lock, until);
        const Clock::time_point now = Clock::now();
        if (run.ended)
            return;
        if ((run.stopSince && now >= *run.stopSince + stopWait)
            || (run.lostSince && now >= *run.lostSince + lostWait)) {
            endWithoutEngine(run, Loss::None);
            return;
        }
        if (now < look)
            continue;
        look = now + lookPeriod;
        if (const std::uint64_t m = moved(); m != seen) {
            seen = m;
            lastMove = now;
        }
        if (now - lastMove < stallWait)
            continue;
        lock.unlock();
        const Loss loss = shareThatDoesNotAnswer();
        lock.lock();
        if (loss != Loss::None && !run.ended) {
            endWithoutEngine(run, loss);
            return;
        }
        seen = moved();
        lastMove = Clock::now();
        look = lastMove + lookPeriod;
    }
}

corect::Loss corect::shareThatDoesNotAnswer()
{
    if (!answersWithin(job_.sourceFolderBytes(), answerWait))
        return Loss::Source;
    if (!answersWithin(job_.destinationFolderBytes(), answerWait))
        return Loss::Destination;
    return Loss::None;
}

// Under the job's mutex: the job ends with what the engine did so far, and
// the engine, cut, drops what it was doing once its request returns.
void corect::endWithoutEngine(EngineRun& run, Loss loss)
{
    run.cut = true;
    orvanta::fs::Account account = run.account();
    if (loss != Loss::None)
        account.stopped = false;
    account.sourceLost = account.sourceLost || loss == Loss::Source;
    account.destinationLost = account.destinationLost || loss == Loss::Destination;
    copied_ = account.copied;
    endJobLocked(run, std::move(account));
}

// Joins the engines that are done; `heldUpToo` also those still held up by
// a request, however long that takes.
void corect::joinEngines(bool heldUpToo)
{
    std::erase_if(engines_, [&](Engine& engine) {
        bool join = heldUpToo;
        if (!join) {
            std::lock_guard lock(job_.mutex);
            join = engine.run->engineDone || !engine.run->cut;
        }
        if (join)
            engine.thread.join();
        return join;
    });
}
