#include "corect.h"

#include "collect_request.h"
#include "job_state.h"

#include <thread>

corect::corect(JobState& job, QObject* parent) : QThread(parent), job_(job)
{
    setObjectName(QString());
}

corect::~corect()
{
    abandon();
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
    job_.gstop = false;
    orvanta::fs::Copier copier(&abandon_);
    std::uint64_t folders = 0;
    do {
        orvanta::fs::TreeWalk walk(*this, copier, walkers());
        walk.run(job_.sourceFolderBytes());
        folders += walk.foldersSearched();
        copier.finish();
        folders_ = folders;
        copied_ = copier.copied();
    } while (anotherPassWanted());
}

// Ends the run unless Collect asked for another pass meanwhile; the end
// writes happen in the same hold of the lock as that decision, and nothing
// of the run follows them.
bool corect::anotherPassWanted()
{
    std::lock_guard lock(job_.mutex);
    if (passRequested_ && !job_.gstop && !abandon_) {
        passRequested_ = false;
        return true;
    }
    passRequested_ = false;
    walking_ = false;
    job_.setAccountLocked(orvanta::fs::Account());
    job_.gstop = true;
    job_.gmsg = CollectText::finished;
    return false;
}

// A second walker reads ahead where there is a second core for it.
unsigned corect::walkers() const
{
    if (const unsigned chosen = walkerSetting_.load())
        return chosen;
    return std::thread::hardware_concurrency() >= 2 ? 2 : 1;
}

bool corect::stopRequested()
{
    return job_.gstop.load(std::memory_order_relaxed) || abandon_.load(std::memory_order_relaxed);
}

void corect::searching(std::string_view name)
{
    QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    text += CollectText::searchingSuffix;
    job_.setMessage(std::move(text));
}

void corect::stopping()
{
    job_.setMessage(CollectText::stopping);
}

std::shared_ptr<const orvanta::fs::NameIndex> corect::names()
{
    return job_.names();
}

std::string corect::destination()
{
    return job_.destinationFolderBytes();
}
