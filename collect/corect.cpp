#include "corect.h"

#include "collect_request.h"
#include "fs/copy/copier.h"
#include "fs/walk/walk_pool.h"
#include "job_observer.h"
#include "job_state.h"
#include "run_account.h"
#include "fs/directory.h"
#include "fs/walk/tree_walk.h"

#include <algorithm>

corect::corect(JobState& job, QObject* parent)
    : QThread(parent), job_(job), observer_(std::make_unique<JobObserver>(job, abandon_))
{
    setObjectName(QString());
}

corect::~corect()
{
    abandon();
    endingCopies_.reset();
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
    abandon_ = false;
    // Cleared here, not by the run: a Stop pressed before the new thread
    // gets going must stop it.
    job_.gstop = false;
    start();
}

void corect::abandon()
{
    abandon_ = true;
    job_.gstop = true;
    join();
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
    orvanta::fs::Copier copier(&abandon_, &job_.gstop);
    copier.setDryRun(dryRun_);
    copier.setMeter(&meter_);
    orvanta::fs::RunAccount account;
    std::uint64_t folders = 0;
    endingCopies_.reset();
    do {
        orvanta::fs::TreeWalk walk(*observer_, copier, walkerSetting_.load());
        walk.leaveRemovalToCaller();
        const std::string source = job_.sourceFolderBytes();
        walk.run(source);
        folders += walk.foldersSearched();
        copier.finish();
        account.addPass(
            walk,
            std::max(orvanta::fs::longestNameAt(source), orvanta::fs::longestNameAt(job_.destinationFolderBytes())));
        folders_ = folders;
        copied_ = copier.copied();
        endingCopies_ = walk.takeCopiesAhead();
    } while (anotherPassWanted(account.take(copier)));
}

// Ends the run unless Collect asked for another pass meanwhile; the end
// writes happen in the same hold of the lock as that decision, and nothing
// of the run follows them.
bool corect::anotherPassWanted(orvanta::fs::Account&& account)
{
    std::lock_guard lock(job_.mutex);
    if (passRequested_ && !job_.gstop && !abandon_) {
        passRequested_ = false;
        return true;
    }
    passRequested_ = false;
    walking_ = false;
    job_.setAccountLocked(std::move(account));
    job_.gstop = true;
    job_.setMessageLocked(CollectText::finished);
    return false;
}
