#pragma once

#include "fs/account.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QMap>
#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// Names spelled in several ways (case, Unicode form) and the trees that hold
// them, by their bytes on disk.
namespace spelled {

inline QByteArray composed(const QString& name)
{
    return name.normalized(QString::NormalizationForm_C).toUtf8();
}

inline QByteArray decomposed(const QString& name)
{
    return name.normalized(QString::NormalizationForm_D).toUtf8();
}

inline std::vector<std::string> strings(const QByteArrayList& list)
{
    std::vector<std::string> out;
    for (const QByteArray& item : list)
        out.push_back(item.toStdString());
    return out;
}

inline QByteArrayList byteArrays(const std::vector<std::string>& list)
{
    QByteArrayList out;
    for (const std::string& item : list)
        out.append(QByteArray::fromStdString(item));
    return out;
}

// "path <- typed, typed" for each item reached by other spellings.
inline QByteArrayList variantsText(const std::vector<orvanta::fs::Variants>& variants)
{
    QByteArrayList out;
    for (const orvanta::fs::Variants& v : variants)
        out.append(QByteArray::fromStdString(v.path) + " <- " + byteArrays(v.typed).join(", "));
    return out;
}

// Creates the file `path` (parents made as needed) holding `content`.
inline bool writeFile(const QByteArray& path, const QByteArray& content)
{
    for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1))
        ::mkdir(path.left(slash).constData(), 0755);
    const int fd = ::open(path.constData(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.constData(), std::size_t(content.size())) == content.size();
    return ::close(fd) == 0 && ok;
}

inline QByteArray readFile(const QByteArray& path)
{
    QByteArray content;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, n);
    ::close(fd);
    return content;
}

// Every file below `folder` by its path below it, with its content.
inline QMap<QByteArray, QByteArray> files(const QByteArray& folder, const QByteArray& below = {})
{
    QMap<QByteArray, QByteArray> out;
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return out;
    while (const dirent* d = ::readdir(dir)) {
        const QByteArray name(d->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray path = folder + '/' + name;
        const QByteArray shown = below.isEmpty() ? name : below + '/' + name;
        struct stat st {};
        if (::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            out.insert(files(path, shown));
        else
            out.insert(shown, readFile(path));
    }
    ::closedir(dir);
    return out;
}

// Removes `path` and everything below it by their bytes on disk, so that
// names that are not valid UTF-8 go too.
inline void removeTree(const QByteArray& path)
{
    ::nftw(
        path.constData(),
        [](const char* item, const struct stat*, int flag, struct FTW*) {
            (flag == FTW_DP ? ::rmdir(item) : ::unlink(item));
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

} // namespace spelled
