// Runs one collection job and prints how it ended, so that the tests can run
// a job as another user: collect_job SOURCE DESTINATION TYPED-TEXT
// Prints "status=<text>", "folders=<n>" and "copied=<n>", one per line.
#include "collect_run.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: collect_job SOURCE DESTINATION TYPED-TEXT\n");
        return 2;
    }
    const collectrun::Outcome outcome = collectrun::run(args[1], args[2], args[3]);
    std::printf("status=%s\nfolders=%llu\ncopied=%llu\n", outcome.status.toUtf8().constData(),
                static_cast<unsigned long long>(outcome.folders), static_cast<unsigned long long>(outcome.copied));
    return outcome.ended ? 0 : 1;
}
