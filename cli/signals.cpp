#include "signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

namespace {

// The pipe's end the handler writes to; set before the handlers are.
volatile sig_atomic_t writeFd = -1;

void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(writeFd, &byte, 1); // a full pipe loses a repeat only
    errno = savedErrno;
}

bool setNonBlockingCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {}

TerminationSignals::~TerminationSignals()
{
    for (std::size_t i = 0; i < std::size(handled); ++i)
        if (installed_[i])
            ::sigaction(handled[i], &before_[i], nullptr);
    if (readFd_ >= 0)
        ::close(readFd_);
    if (writeFd >= 0)
        ::close(writeFd);
    writeFd = -1;
}

bool TerminationSignals::install()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    if (!setNonBlockingCloseOnExec(fds[0]) || !setNonBlockingCloseOnExec(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    readFd_ = fds[0];
    writeFd = fds[1];
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(handled); ++i) {
        if (::sigaction(handled[i], nullptr, &before_[i]) != 0)
            return false;
        // Handled even where it was ignored: a shell without job control
        // starts background commands ignoring SIGINT, and a script that
        // sends one to such a command means it.
        if (::sigaction(handled[i], &action, nullptr) != 0)
            return false;
        installed_[i] = true;
    }
    return true;
}

void TerminationSignals::readPipe()
{
    unsigned char byte = 0;
    while (::read(readFd_, &byte, 1) == 1)
        emit received(byte);
}
