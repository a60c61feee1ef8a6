#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QMap>
#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Everything that tells a folder tree as it is on disk, item by item: the
// type, mode, owner, size, modification and change times, link targets and
// a digest of the data. Two equal snapshots: nothing was written there.
namespace snapshot {

using Tree = QMap<QByteArray, QByteArray>; // path below the root: what it is

inline QByteArray describe(const std::string& path, const struct stat& st)
{
    QByteArray what = QByteArray::number(st.st_mode, 8) + ' ' + QByteArray::number(st.st_uid) + ' '
        + QByteArray::number(qint64(st.st_size)) + ' ' + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.'
        + QByteArray::number(qint64(st.st_mtim.tv_nsec)) + ' ' + QByteArray::number(qint64(st.st_ctim.tv_sec)) + '.'
        + QByteArray::number(qint64(st.st_ctim.tv_nsec)) + ' ' + QByteArray::number(qulonglong(st.st_nlink));
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        what += " -> " + QByteArray(target, n > 0 ? int(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        ssize_t n = 0;
        while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            hash.addData(QByteArrayView(buffer, n));
        if (fd >= 0)
            ::close(fd);
        what += ' ' + hash.result().toHex();
    }
    return what;
}

inline void add(Tree& tree, const std::string& root, const std::string& below)
{
    const std::string path = below.empty() ? root : root + '/' + below;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    tree.insert(QByteArray::fromStdString(below), describe(path, st));
    if (!S_ISDIR(st.st_mode))
        return;
    DIR* dir = ::opendir(path.c_str());
    while (dir) {
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            add(tree, root, below.empty() ? name : below + '/' + name);
    }
    if (dir)
        ::closedir(dir);
}

inline Tree of(const QString& root)
{
    Tree tree;
    add(tree, root.toStdString(), {});
    return tree;
}

} // namespace snapshot
