// orvanta-bench [--walkers N] SOURCE DEST NAMES_FILE
//
// Runs one collection headless: the names file is read as UTF-8 text and goes
// through the window's own Collect preparation, then the very worker the
// window starts walks SOURCE and copies into DEST. The last line printed is
//   folders=N copied=K seconds=S
// with the folders searched, the items copied and the wall seconds of the
// walk (every copy on stable storage at its end). --walkers sets how many
// threads read folders, the copying one included (1: a walk by one thread);
// by default the program chooses. With QT_LOGGING_RULES=orvanta.collect.debug=true
// the job's account goes to the standard error, as the program writes it.

#include "collect_request.h"
#include "corect.h"
#include "job_report.h"
#include "job_state.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringConverter>

#include <cstdio>

namespace {

constexpr int usageError = 2;
constexpr int refused = 3;

int fail(int status, const QString& message)
{
    std::fprintf(stderr, "orvanta-bench: %s\n", qPrintable(message));
    return status;
}

// Checks that `path` is a folder; returns the problem, or nothing.
QString folderProblem(const char* role, const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("%1 folder does not exist: %2").arg(QLatin1String(role), path);
    if (!info.isDir())
        return QStringLiteral("%1 is not a folder: %2").arg(QLatin1String(role), path);
    return {};
}

struct NamesText {
    QString text;
    QString problem;
};

NamesText readNames(const QString& path)
{
    QFile file(path);
    if (QFileInfo(path).isDir())
        return {{}, QStringLiteral("names file is a folder: %1").arg(path)};
    if (!file.open(QIODevice::ReadOnly))
        return {{}, QStringLiteral("cannot read names file %1: %2").arg(path, file.errorString())};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {{}, QStringLiteral("cannot read names file %1: %2").arg(path, file.errorString())};
    auto decode = QStringDecoder(QStringDecoder::Utf8);
    QString text = decode(bytes);
    if (decode.hasError())
        return {{}, QStringLiteral("names file is not UTF-8 text: %1").arg(path)};
    return {text, {}};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    unsigned walkers = 0;
    if (args.size() > 2 && args[1] == QLatin1String("--walkers")) {
        bool ok = false;
        walkers = args[2].toUInt(&ok);
        if (!ok || walkers == 0)
            return fail(usageError, QStringLiteral("--walkers needs a number above 0"));
        args.remove(1, 2);
    }
    if (args.size() != 4)
        return fail(usageError, QStringLiteral("usage: orvanta-bench [--walkers N] SOURCE DEST NAMES_FILE"));

    const QString source = QFileInfo(args[1]).absoluteFilePath();
    const QString destination = QFileInfo(args[2]).absoluteFilePath();
    for (const QString& problem : {folderProblem("source", source), folderProblem("destination", destination)})
        if (!problem.isEmpty())
            return fail(usageError, problem);
    const NamesText names = readNames(args[3]);
    if (!names.problem.isEmpty())
        return fail(usageError, names.problem);

    JobReport::logFileSystemNotes();
    JobState job;
    job.setFolder(0, source);
    job.setFolder(1, destination);
    const QString refusal = prepareCollect(job, names.text);
    if (!refusal.isEmpty())
        return fail(refused, QStringLiteral("Collect refused: %1").arg(refusal));

    corect worker(job);
    worker.setWalkers(walkers);
    QElapsedTimer clock;
    clock.start();
    worker.request();
    worker.wait();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    if (const std::optional<orvanta::fs::Account> account = job.takeAccount())
        JobReport::log(*account);

    std::printf("folders=%llu copied=%llu seconds=%.3f\n", static_cast<unsigned long long>(worker.foldersSearched()),
                static_cast<unsigned long long>(worker.itemsCopied()), seconds);
    return 0;
}
