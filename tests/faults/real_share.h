#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// A folder served by a private server and mounted by a real client: "sshfs"
// (sshd) or "smb" (smbd, mounted by smbnetfs), both reached through a proxy
// that adds `roundTripMs` to each round trip. bench/real_shares.py makes and
// holds them, and undoes everything once its input ends: when this object
// goes, or when the test process dies in any way. Where the share cannot be
// made here, skip() says why.
class RealShare {
public:
    RealShare(const QByteArray& client, const QByteArray& exported, double roundTripMs = 0)
    {
        if (!spawn({"python3", REAL_SHARES, "hold", "--client", client, "--export", exported, "--delay-ms",
                    QByteArray::number(roundTripMs)})) {
            skip_ = QStringLiteral("cannot run python3 with %1").arg(QStringLiteral(REAL_SHARES));
            return;
        }
        const QByteArray line = readLine(120'000);
        const QJsonObject ready = QJsonDocument::fromJson(line).object();
        if (ready.contains(QStringLiteral("skip")))
            skip_ = ready.value(QStringLiteral("skip")).toString();
        else if (!ready.contains(QStringLiteral("path")))
            skip_ = QStringLiteral("%1 share not made: %2").arg(QString::fromUtf8(client), QString::fromUtf8(line));
        path_ = QFile::encodeName(ready.value(QStringLiteral("path")).toString());
        mountPoint_ = QFile::encodeName(ready.value(QStringLiteral("mountpoint")).toString());
    }
    ~RealShare() { close(); }
    RealShare(const RealShare&) = delete;
    RealShare& operator=(const RealShare&) = delete;

    const QString& skip() const { return skip_; }
    // The exported folder through the mount, and where the client is mounted.
    const QByteArray& path() const { return path_; }
    const QByteArray& mountPoint() const { return mountPoint_; }

    // The server and all it started, killed.
    bool killServer() { return command("kill-server\n"); }
    // The mount detached from its folder (fusermount3 -u -z); the client stays.
    bool unmount() { return command("unmount\n"); }

    // Unmounts, stops the client and the server; waits for them to be gone.
    void close()
    {
        if (in_ >= 0)
            ::close(in_);
        in_ = -1;
        if (pid_ > 0 && !reaped(60'000)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = 0;
        if (out_ >= 0)
            ::close(out_);
        out_ = -1;
    }

private:
    bool spawn(QByteArrayList argv)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (QByteArray& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        const bool started = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) == 0;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (!started)
            pid_ = 0;
        return started;
    }

    bool command(const char* line)
    {
        const ssize_t size = ssize_t(std::strlen(line));
        return in_ >= 0 && ::write(in_, line, size_t(size)) == size && readLine(60'000) == "ok";
    }

    // The next line of the helper's output, without its end; empty when none
    // came within `ms`.
    QByteArray readLine(int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!pending_.contains('\n') && out_ >= 0) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, int(deadline.remainingTime())) <= 0)
                return {};
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
            if (n > 0)
                pending_.append(buffer, n);
        }
        const qsizetype end = pending_.indexOf('\n');
        const QByteArray line = end < 0 ? pending_ : pending_.left(end);
        pending_.remove(0, end < 0 ? pending_.size() : end + 1);
        return line;
    }

    bool reaped(int ms)
    {
        QDeadlineTimer deadline(ms);
        do {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return true;
            ::usleep(20'000);
        } while (!deadline.hasExpired());
        return false;
    }

    pid_t pid_ = 0;
    int in_ = -1;
    int out_ = -1;
    QByteArray pending_;
    QByteArray path_;
    QByteArray mountPoint_;
    QString skip_;
};
