#pragma once

#include "corect.h"
#include "progress_line.h"
#include "signals.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <optional>
#include <string>

class JobState;

// One collection from the command line: runs the window's worker on the job
// state, shows progress, answers SIGINT and SIGTERM, and prints the account
// when the worker is done. The event loop ends with the exit status.
//
// The first signal acts as Stop: no further folder is searched, the copy in
// progress is abandoned, the copies finished before are published and made
// durable, and the account is printed. A second one abandons the job as
// closing the window does and prints one line instead of the account.
class CollectJob : public QObject {
    Q_OBJECT

public:
    struct Settings {
        std::string source; // bytes, as the job uses them
        std::string destination;
        bool dryRun = false;
        bool json = false;
        bool progress = false; // on the standard error
        unsigned walkers = 0;
    };

    CollectJob(JobState& job, Settings settings, QObject* parent = nullptr);

    // False, with a message on the standard error, when the signals cannot
    // be handled; nothing is started then.
    bool start();

private:
    void onSignal(int signalNumber);
    void onWorkerFinished();
    void showProgress();
    void finish(int status);
    int statusOf(const orvanta::fs::Account& account) const;
    bool print(const orvanta::fs::Account& account, int status, double seconds);

    JobState& job_;
    const Settings settings_;
    corect worker_;
    TerminationSignals signals_;
    QTimer progressTimer_;
    ProgressLine progressLine_;
    QElapsedTimer clock_;  // from the start of the worker
    int signalNumber_ = 0; // the first signal received: it gives the exit status
    int signalsReceived_ = 0;
    bool done_ = false;
};
