#pragma once

#include "name_index.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

// The state of a collection job, shared by the window and the worker. The
// mutex guards every field but gstop, which is atomic; a new list of names is
// put in place whole, together with its compiled form.
class JobState {
public:
    JobState();

    QString target_folder;      // the source folder, empty until chosen
    QString corect_folder;      // the destination folder, empty until chosen
    QStringList filelist;       // index 0 is an empty placeholder, names at 1..N
    std::atomic<bool> gstop{false};
    QString gmsg;

    mutable std::mutex mutex;

    // Replaces filelist (with its placeholder) and the names the worker matches.
    void replaceFileList(const QStringList& list);
    std::shared_ptr<const orvanta::fs::NameIndex> names() const;

    void setFolder(int row, const QString& path);
    QString sourceFolder() const;
    QString destinationFolder() const;

    void setMessage(const QString& text);
    void setMessage(QString&& ownText); // a text no other thread shares

    // What the status display needs, read in one hold of the lock.
    struct Progress {
        QString text;
        bool stopped;
    };
    Progress progress() const;

private:
    std::shared_ptr<const orvanta::fs::NameIndex> names_;
};
