#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;

// SIGINT and SIGTERM as a Qt signal on the thread of the event loop. The
// handler only writes the signal's number to a pipe (async-signal-safe);
// a notifier on the pipe's other end reads it there.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override; // the default handlers are back

    // False, errno set, when the pipe or the handlers could not be set up.
    bool install();

signals:
    void received(int signalNumber);

private:
    void readPipe();

    static constexpr int handled[] = {SIGINT, SIGTERM};
    struct sigaction before_[2] = {};
    bool installed_[2] = {false, false};
    QSocketNotifier* notifier_ = nullptr;
    int readFd_ = -1;
};
