#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// orvanta-collect run to its end, as a script runs it.
namespace cli {

struct Result {
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
};

inline Result wait(QProcess& process)
{
    process.closeWriteChannel();
    process.waitForFinished(-1);
    return Result{process.exitCode(), process.exitStatus() == QProcess::CrashExit, process.readAllStandardOutput(),
                  process.readAllStandardError()};
}

// Runs the program with `args` (text), `input` on its standard input, in `folder`.
inline Result run(const QStringList& args, const QByteArray& input = {}, const QString& folder = {})
{
    QProcess process;
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(QStringLiteral(ORVANTA_COLLECT), args);
    process.waitForStarted(-1);
    process.write(input);
    return wait(process);
}

// The same where some arguments are bytes that are no text: QProcess takes
// text only, so a shell makes them, each from a printf format ("caf\\351").
inline Result runWithBytes(const QStringList& args, const QStringList& byteArgs, const QString& folder = {})
{
    QString script = QStringLiteral("exec \"$0\" \"$@\"");
    for (const QString& format : byteArgs)
        script += QStringLiteral(" \"$(printf '%1')\"").arg(format);
    QProcess process;
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(QStringLiteral("/bin/sh"),
                  QStringList{QStringLiteral("-c"), script, QStringLiteral(ORVANTA_COLLECT)} + args);
    process.waitForStarted(-1);
    return wait(process);
}

// The lines of a text, without the empty one after the last line break.
inline QList<QByteArray> lines(const QByteArray& text)
{
    QList<QByteArray> all = text.split('\n');
    if (!all.isEmpty() && all.last().isEmpty())
        all.removeLast();
    return all;
}

} // namespace cli
