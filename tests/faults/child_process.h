#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QDeadlineTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

// A program run by a test, its output collected. Started with posix_spawn
// rather than QProcess's fork: ThreadSanitizer cannot go on after a fork from
// a process with threads, and the tests start worker threads afterwards.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess()
    {
        if (pid_ > 0) {
            kill();
            wait(-1);
        }
    }

    bool start(QByteArrayList argv)
    {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> args;
        for (QByteArray& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        const bool started = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) == 0;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
        if (!started)
            pid_ = 0;
        return started;
    }

    void kill() { signal(SIGKILL); }
    void signal(int number)
    {
        if (pid_ > 0)
            ::kill(pid_, number);
    }

    // Waits up to `ms` (or for ever when negative) for the program to end,
    // reading its output meanwhile. On time-out it is killed; returns false.
    bool wait(int ms)
    {
        QDeadlineTimer deadline(ms < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(ms));
        bool timedOut = false;
        while (outFd_ >= 0 || errFd_ >= 0) {
            pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
            const int left = deadline.isForever() ? -1 : int(deadline.remainingTime());
            if (!timedOut && ::poll(fds, 2, left) == 0) {
                timedOut = true;
                kill();
                continue;
            }
            drain(outFd_, output);
            drain(errFd_, errors);
        }
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
            exitedNormally = WIFEXITED(status);
            exitCode = exitedNormally ? WEXITSTATUS(status) : -1;
        }
        pid_ = 0;
        return !timedOut;
    }

    QByteArray output;
    QByteArray errors;
    bool exitedNormally = false;
    int exitCode = -1;

private:
    static void drain(int& fd, QByteArray& into)
    {
        if (fd < 0)
            return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, n);
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = 0;
    int outFd_ = -1;
    int errFd_ = -1;
};
