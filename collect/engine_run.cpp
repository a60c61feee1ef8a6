/*
 * Relays the engine's progress to the job and keeps an account readable while a pass runs: the
 * live walk is counted until endPass moves its figures to the ended passes.
 */
#include "engine_run.h"

#include "collect_request.h"
#include "fs/walk/tree_walk.h"
#include "job_state.h"

EngineRun::EngineRun(JobState& job, orvanta::fs::CopyMeter& meter, bool dryRun) : copier(&cut, &job.gstop), job_(job)
{
    copier.setDryRun(dryRun);
    copier.setMeter(&meter);
    copier.shareAccount(&accountLock_);
}

bool EngineRun::stopRequested()
{
    return job_.gstop.load(std::memory_order_relaxed) || cut.load(std::memory_order_relaxed);
}

void EngineRun::searching(std::string_view name)
{
    std::lock_guard lock(job_.mutex);
    if (!ended)
        job_.setSearchingLocked(name);
}

void EngineRun::stopping()
{
    std::lock_guard lock(job_.mutex);
    if (!ended)
        job_.setMessageLocked(CollectText::stopping);
}

std::shared_ptr<const orvanta::fs::NameIndex> EngineRun::names()
{
    return job_.names();
}

std::string EngineRun::destination()
{
    return job_.destinationFolderBytes();
}

void EngineRun::sourceLost()
{
    std::lock_guard lock(job_.mutex);
    // Keeps the first time, so repeated reports do not push it later.
    if (!lostSince)
        lostSince = Clock::now();
    changed.notify_all();
}

void EngineRun::beginPass(const orvanta::fs::TreeWalk& walk)
{
    std::lock_guard lock(accountLock_);
    walk_ = &walk;
}

void EngineRun::endPass(std::size_t longestName)
{
    std::lock_guard lock(accountLock_);
    // One lock over both steps keeps account() from counting the pass twice or missing it;
    // beginPass must have set walk_.
    passes_.addPass(*walk_, longestName);
    walk_ = nullptr;
}

orvanta::fs::Account EngineRun::account() const
{
    std::lock_guard lock(accountLock_);
    // A copy, so the running pass is added to this answer only.
    orvanta::fs::RunAccount run = passes_;
    if (walk_)
        run.addPass(*walk_);
    return run.take(copier);
}
