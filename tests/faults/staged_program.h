#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

// A job run as another user must reach the program it runs and the files that
// program reads at start-up, but the build may sit in a folder only root can
// enter (a clone in /root or in a mktemp -d folder). These copy them into a
// folder everyone can reach.

// The user the jobs run as, with its group and no other.
constexpr uid_t nobody = 65534;

// The command that runs `program` as that user.
inline QByteArrayList commandAsNobody(const QByteArray& program)
{
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program};
}

// Why `what` cannot be run as that user here; empty when it can.
inline QString whyCannotRunAsNobody(const QString& what)
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root: to make items that another user cannot read, and to run %1 as that user")
            .arg(what);
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv (util-linux) is not installed");
    return {};
}

// Copies `file` into `folder`, readable (and runnable) by everyone.
inline QByteArray stageFile(const QString& file, const QString& folder)
{
    const QString copy = folder + '/' + QFileInfo(file).fileName();
    if (!QFile::copy(file, copy) || ::chmod(QFile::encodeName(copy).constData(), 0755) != 0)
        return {};
    return QFile::encodeName(copy);
}

// ThreadSanitizer ends a program with status 66 when it cannot read the
// suppressions file that TSAN_OPTIONS names; the job's user reads the copy.
inline bool stageSanitizerSuppressions(const QString& folder)
{
    QByteArrayList options = qgetenv("TSAN_OPTIONS").split(' ');
    for (QByteArray& option : options) {
        if (option.startsWith("suppressions=")) {
            const QByteArray copy = stageFile(QFile::decodeName(option.mid(13)), folder);
            if (copy.isEmpty())
                return false;
            option = "suppressions=" + copy;
        }
    }
    return qputenv("TSAN_OPTIONS", options.join(' '));
}
