#include "collect_job.h"

#include "exit_status.h"
#include "job_report.h"
#include "job_state.h"
#include "json_account.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int progressPeriodMs = 100; // the window's status tick

void sayOnStandardError(const std::string& line)
{
    std::fprintf(stderr, "orvanta-collect: %s\n", line.c_str());
    std::fflush(stderr);
}

// Writes all of `bytes` to the standard output; false, errno set, when it
// could not take them.
bool writeOut(const QByteArray& bytes)
{
    const bool written = std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout)
        == static_cast<std::size_t>(bytes.size());
    return std::fflush(stdout) == 0 && written;
}

} // namespace

CollectJob::CollectJob(JobState& job, Settings settings, QObject* parent)
    : QObject(parent), job_(job), settings_(std::move(settings)), worker_(job), progressLine_(STDERR_FILENO)
{
    worker_.setWalkers(settings_.walkers);
    worker_.setDryRun(settings_.dryRun);
    connect(&worker_, &QThread::finished, this, &CollectJob::onWorkerFinished, Qt::QueuedConnection);
    connect(&signals_, &TerminationSignals::received, this, &CollectJob::onSignal);
    progressTimer_.setInterval(progressPeriodMs);
    connect(&progressTimer_, &QTimer::timeout, this, &CollectJob::showProgress);
}

bool CollectJob::start()
{
    if (!signals_.install()) {
        sayOnStandardError(std::string("cannot handle SIGINT and SIGTERM: ") + std::strerror(errno));
        return false;
    }
    clock_.start();
    worker_.request();
    if (settings_.progress)
        progressTimer_.start();
    return true;
}

void CollectJob::onSignal(int signalNumber)
{
    if (done_)
        return;
    if (++signalsReceived_ == 1) {
        signalNumber_ = signalNumber;
        worker_.stop(); // the worker ends and the account follows
        return;
    }
    worker_.abandon();
    progressLine_.clear();
    sayOnStandardError("a second signal: the job was abandoned at once, as closing the window does; "
                       "no account is printed (the copies finished before the first signal are kept)");
    finish(ExitStatus::afterSignal(signalNumber_));
}

void CollectJob::showProgress()
{
    const JobState::Progress progress = job_.progress();
    const orvanta::fs::CopyMeter& meter = worker_.meter();
    progressLine_.show({progress.text, progress.foldersSearched, meter.items.load(std::memory_order_relaxed),
                        meter.bytes.load(std::memory_order_relaxed), settings_.dryRun});
}

void CollectJob::onWorkerFinished()
{
    if (done_)
        return;
    worker_.join();
    const double seconds = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
    progressTimer_.stop();
    progressLine_.clear();
    const std::optional<orvanta::fs::Account> account = job_.takeAccount();
    if (!account) { // cannot be: every run leaves its account
        sayOnStandardError("the job ended without an account");
        finish(ExitStatus::accountToRead);
        return;
    }
    JobReport::log(*account);
    const int status = statusOf(*account);
    finish(print(*account, status, seconds) || signalNumber_ != 0 ? status : ExitStatus::accountToRead);
}

int CollectJob::statusOf(const orvanta::fs::Account& account) const
{
    if (signalNumber_ != 0)
        return ExitStatus::afterSignal(signalNumber_);
    // The window shows a box exactly when something is left to tell (JobReport::describe()).
    return account.allDone() ? ExitStatus::nothingToReport : ExitStatus::accountToRead;
}

// The account on the standard output: as JSON, as the text Copy takes from
// the window's box, or on one line when the window would show no box. A dry
// run always lists what it would copy: that is what it is for.
bool CollectJob::print(const orvanta::fs::Account& account, int status, double seconds)
{
    QByteArray out;
    if (settings_.json)
        out = JsonAccount::make(account, {settings_.source, settings_.destination, status, signalNumber_, seconds});
    else if (!account.allDone() || account.dryRun)
        out = JobReport::accountText(account).toUtf8() + '\n';
    else
        out = JobReport::summaryLine(account).toUtf8() + '\n';
    if (writeOut(out))
        return true;
    sayOnStandardError(std::string("cannot write the account to the standard output: ") + std::strerror(errno));
    return false;
}

void CollectJob::finish(int status)
{
    done_ = true;
    QCoreApplication::exit(status);
}
