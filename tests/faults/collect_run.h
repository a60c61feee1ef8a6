#pragma once

#include "collect_request.h"
#include "corect.h"
#include "job_state.h"
#include "spelled_names.h"

#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

// Runs collection jobs the way the window does: Collect's request with the
// typed text, then the worker until its walk is over.
namespace collectrun {

struct Outcome {
    bool ended = false;   // the worker ended within the deadline
    QString status;       // the status text when it ended
    bool stopped = false; // the stop flag when it ended
    std::uint64_t folders = 0;
    std::uint64_t copied = 0;
    std::optional<orvanta::fs::Account> account; // what the worker handed over at its end
};

// Runs a job whose folders are set already.
inline Outcome run(JobState& job, const QString& text, int deadlineMs = 120'000)
{
    corect worker(job);
    Outcome outcome;
    const QString refusal = prepareCollect(job, text);
    if (!refusal.isEmpty()) {
        outcome.status = refusal;
        return outcome;
    }
    worker.request();
    outcome.ended = worker.wait(QDeadlineTimer(deadlineMs));
    const JobState::Progress progress = job.progress();
    outcome.status = progress.text;
    outcome.stopped = progress.stopped;
    worker.abandon(); // a worker that is still walking is ended; an ended one is only joined
    outcome.folders = worker.foldersSearched();
    outcome.copied = worker.itemsCopied();
    outcome.account = job.takeAccount();
    return outcome;
}

// Runs a job with the folders chosen as text.
inline Outcome run(const QString& source, const QString& destination, const QString& text, int deadlineMs = 120'000)
{
    JobState job;
    job.setFolder(0, source);
    job.setFolder(1, destination);
    return run(job, text, deadlineMs);
}

// Every name in `folder` as the bytes on disk, "." and ".." left out, sorted.
inline QByteArrayList rawEntries(const QByteArray& folder)
{
    QByteArrayList names;
    if (DIR* dir = ::opendir(folder.constData())) {
        while (const struct dirent* d = ::readdir(dir)) {
            const QByteArray name(d->d_name);
            if (name != "." && name != "..")
                names.append(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Creates the file `path` (raw bytes, parents made as needed) with `content`.
inline bool writeRawFile(const QByteArray& path, const QByteArray& content)
{
    for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1))
        ::mkdir(path.left(slash).constData(), 0755);
    int fd = ::open(path.constData(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    return ::close(fd) == 0 && ok;
}

inline QByteArray readRawFile(const QByteArray& path)
{
    QByteArray content;
    int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, n);
    ::close(fd);
    return content;
}

// Everything below `path` (itself included, as ""): a file's content, a
// folder as "<folder>", a link as "-> target", anything else as "<other>".
inline QMap<QByteArray, QByteArray> snapshot(const QByteArray& path, const QByteArray& below = {})
{
    QMap<QByteArray, QByteArray> items;
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return items;
    if (S_ISREG(st.st_mode)) {
        items.insert(below, readRawFile(path));
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.constData(), target, sizeof target);
        items.insert(below, "-> " + QByteArray(target, n > 0 ? n : 0));
    } else if (S_ISDIR(st.st_mode)) {
        items.insert(below, "<folder>");
        for (const QByteArray& name : rawEntries(path))
            items.insert(snapshot(path + '/' + name, below.isEmpty() ? name : below + '/' + name));
    } else {
        items.insert(below, "<other>");
    }
    return items;
}

inline void removeRawTree(const QByteArray& path)
{
    spelled::removeTree(path);
}

// A temporary folder that is removed by its bytes on disk, so that names that
// are not valid UTF-8 go too.
class ScratchDir {
public:
    ScratchDir() : path_(QFile::encodeName(dir_.path())) {}
    ~ScratchDir() { removeRawTree(path_); }
    const QByteArray& path() const { return path_; }
    QString qpath() const { return dir_.path(); }
    QByteArray operator/(const QByteArray& name) const { return path_ + '/' + name; }

private:
    QTemporaryDir dir_;
    QByteArray path_;
};

} // namespace collectrun
