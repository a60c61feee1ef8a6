#pragma once

#include "fs/account.h"
#include "fs/copy/copy_meter.h"

#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>

class JobObserver;
class JobState;
namespace orvanta::fs {
class WalkPool;
}

// The collection worker. Each run walks the source folder of its job and
// copies the listed names it finds into the destination folder, writing the
// status text as it goes; at the end it sets the stop flag and the finished
// text together, and leaves an account of what it could not do. Every copy of
// a run is on stable storage before that.
class corect : public QThread {
    Q_OBJECT

public:
    explicit corect(JobState& job, QObject* parent = nullptr);
    ~corect() override; // abandons a running job and waits for it

    // Collect's start request. A worker that is still walking keeps going and
    // walks the whole tree once more afterwards with the new list.
    void request();

    // For quitting: stops the walk, drops the copy in progress (nothing
    // partial stays behind) and waits until the thread has ended.
    void abandon();

    // Waits until the thread has ended.
    void join();

    // How many threads read the tree, the copying one included; 0 chooses by
    // the file system (the default). Takes effect at the next run.
    void setWalkers(unsigned walkers) { walkerSetting_ = walkers; }

    // A dry run: the walk rules on every hit as a run in which every copy
    // succeeds would, and nothing is written. Takes effect at the next run.
    void setDryRun(bool dryRun) { dryRun_ = dryRun; }

    // The copies' figures as they go, for a progress display: the bytes
    // moved and the items published, over every run of this worker.
    const orvanta::fs::CopyMeter& meter() const { return meter_; }

    // Figures of the last finished run.
    std::uint64_t foldersSearched() const { return folders_; }
    std::uint64_t itemsCopied() const { return copied_; }

protected:
    void run() override;

private:
    bool anotherPassWanted(orvanta::fs::Account&& account);

    JobState& job_;
    std::unique_ptr<JobObserver> observer_;
    std::atomic<bool> abandon_{false};
    bool walking_ = false;       // guarded by the job's mutex
    bool passRequested_ = false; // guarded by the job's mutex
    std::atomic<std::uint64_t> folders_{0};
    std::atomic<std::uint64_t> copied_{0};
    std::atomic<unsigned> walkerSetting_{0};
    // The last run's pool, its workers removing after its end what was made
    // ahead and no hit took; gone before the next run starts, and before the
    // worker is.
    std::unique_ptr<orvanta::fs::WalkPool> endingCopies_;
    std::atomic<bool> dryRun_{false};
    orvanta::fs::CopyMeter meter_;
};
