#pragma once

#include "fs/account.h"
#include "fs/copy/copy_meter.h"

#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

class EngineRun;
class JobState;

// The collection worker. Each run walks the source folder of its job and
// copies the listed names it finds into the destination folder, writing the
// status text as it goes; at the end it sets the stop flag and the finished
// text together, and leaves an account of what it could not do. Every copy of
// a run is on stable storage before that.
//
// The engine of a run works on a thread of its own, and this thread waits
// for the job's end. A request to a share that does not return can hold the
// engine up for minutes; the job then ends without it, from what it did so
// far, once a stop has waited a little, once the walk found the source's
// share gone, or once nothing moved for a while and a share does not answer.
// The engine, cut, drops its copy in progress when the request returns.
class corect : public QThread {
    Q_OBJECT

public:
    explicit corect(JobState& job, QObject* parent = nullptr);
    ~corect() override; // abandons a running job and waits for every engine, a held-up one too

    // Collect's start request. A worker that is still walking keeps going and
    // walks the whole tree once more afterwards with the new list.
    void request();

    // Stop: the job's stop flag, and the job ends soon even where a request
    // to a share holds the engine up. (Raising the flag alone stops the
    // engine too, but a held-up one is only found out later.)
    void stop();

    // For quitting: stops the walk, drops the copy in progress (nothing
    // partial stays behind) and waits until the engine has ended, for a few
    // seconds at most where a request holds it up (destroying the worker
    // waits for that one too).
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
    struct Engine {
        std::thread thread;
        std::shared_ptr<EngineRun> run;
    };
    enum class Loss : std::uint8_t { None, Source, Destination };

    void runEngine(EngineRun& run);
    bool anotherPassWanted(EngineRun& run);
    void awaitEnd(EngineRun& run);
    Loss shareThatDoesNotAnswer();
    void endWithoutEngine(EngineRun& run, Loss loss);
    void endJobLocked(EngineRun& run, orvanta::fs::Account&& account);
    void stopRun(bool quitting);
    void joinEngines(bool heldUpToo);

    JobState& job_;
    std::shared_ptr<EngineRun> run_; // the run under way or the last one; under the job's mutex
    bool walking_ = false;           // guarded by the job's mutex
    bool passRequested_ = false;     // guarded by the job's mutex
    std::atomic<std::uint64_t> folders_{0};
    std::atomic<std::uint64_t> copied_{0};
    std::atomic<unsigned> walkerSetting_{0};
    std::atomic<bool> dryRun_{false};
    // The engines started and not yet joined: this thread's, and the
    // destructor's once it has joined this thread. An engine that ended its
    // job may still be removing the copies it made ahead that no hit took;
    // the next run waits for that, but not for one held up.
    std::vector<Engine> engines_;
    orvanta::fs::CopyMeter meter_;
};
