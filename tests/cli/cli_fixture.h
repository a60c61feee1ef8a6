#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

// Trees for orvanta-collect to work on.
namespace cli {

inline bool write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

inline bool makeFifo(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

inline bool makeLink(const QString& target, const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0;
}

// src/a/x.txt and src/b/x.txt (the same name twice), src/a/y.txt, a FIFO
// src/a/fifo, a link to nothing src/a/dangling, a folder src/fold with a
// file inside, and src/mixed, a folder with a FIFO inside.
inline bool makeSource(const QString& root)
{
    return write(root + "/src/a/x.txt", "a/x.txt\n") && write(root + "/src/b/x.txt", "b/x.txt\n")
        && write(root + "/src/a/y.txt", "y\n") && makeFifo(root + "/src/a/fifo")
        && makeLink(root + "/nowhere", root + "/src/a/dangling") && write(root + "/src/fold/inner.txt", "inner\n")
        && write(root + "/src/mixed/file.txt", "file\n") && makeFifo(root + "/src/mixed/deeper/fifo");
}

// Removes the tree at `path`, names that are no text included (which
// QTemporaryDir cannot name, and so leaves behind).
inline void removeTree(const QString& path)
{
    ::nftw(
        QFile::encodeName(path).constData(),
        [](const char* item, const struct stat*, int, struct FTW*) {
            std::remove(item); // what cannot go stays: the rest goes all the same
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

inline bool isRoot()
{
    return ::geteuid() == 0;
}

} // namespace cli
