// orvanta-collect: the window's collection from a command line, for
// scripts, terminals and scheduled jobs. See orvanta-collect(1).

#include "collect_job.h"
#include "exit_status.h"
#include "folder_check.h"
#include "job_report.h"
#include "job_state.h"
#include "list_file.h"
#include "options.h"
#include "shown_bytes.h"

#include <QCoreApplication>

#include <unistd.h>

#include <cstdio>

namespace {

// Prints the problem as one line on the standard error and gives back the status for main to
// return, so a caller refuses and ends in one statement.
int refuse(const std::string& problem)
{
    std::fprintf(stderr, "orvanta-collect: %s\n", problem.c_str());
    return ExitStatus::badInput;
}

// The names of the command line, then those of each list in turn; or why
// a list cannot be used.
struct Names {
    std::vector<std::string> names;
    std::string problem;
};

// Arguments come first, then each list in -f order; nothing here drops duplicates. The first list
// that fails discards everything gathered, so the caller never gets part of the names along with a
// problem.
Names gatherNames(const Options& options)
{
    Names gathered{options.names, {}};
    for (const std::string& path : options.listFiles) {
        const std::string shown = path == "-" ? std::string("the standard input") : "list '" + shownBytes(path) + "'";
        const ListFile::Bytes bytes = ListFile::read(path);
        if (!bytes.problem.empty())
            return {{}, "cannot read " + shown + ": " + bytes.problem};
        const ListFile::Text text = ListFile::decode(bytes.data, options.encoding);
        if (!text.problem.empty())
            return {{}, shown + ": " + text.problem};
        for (std::string& name : ListFile::names(text.text))
            gathered.names.push_back(std::move(name));
    }
    // Tested only after the lists, so -f alone is enough, and an empty list does no harm beside
    // names from elsewhere.
    if (gathered.names.empty())
        gathered.problem = "no names to collect: give them after DESTINATION or in a list (-f FILE)";
    return gathered;
}

std::string folderRefusal(const char* role, const std::string& path, const std::string& problem)
{
    return std::string(role) + " '" + shownBytes(path) + "': " + problem;
}

} // namespace

int main(int argc, char** argv)
{
    const ParsedOptions parsed = parseOptions(argc, argv);
    if (!parsed.problem.empty())
        return refuse(parsed.problem + " (orvanta-collect --help tells the usage)");
    const Options& options = parsed.options;
    // Standard output may be buffered, so a full disk can show up only at the flush; either
    // failure makes the status 1.
    if (options.action == Options::Action::Help)
        return std::fputs(helpText().c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    if (options.action == Options::Action::Version)
        return std::fputs(versionText().c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;

    const Names names = gatherNames(options);
    if (!names.problem.empty())
        return refuse(names.problem);
    if (const std::string problem = FolderCheck::sourceProblem(options.source); !problem.empty())
        return refuse(folderRefusal("source", options.source, problem));
    if (const std::string problem = FolderCheck::destinationProblem(options.destination); !problem.empty())
        return refuse(folderRefusal("destination", options.destination, problem));

    // Created after parsing because QCoreApplication may take arguments of its own out of argv,
    // and before job and collect so that it is destroyed after them.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvanta-collect"));
    JobReport::logFileSystemNotes();

    JobState job;
    // Filled by position, so the order must follow Settings. The fifth value is true only without
    // -q and with a terminal on the standard error.
    CollectJob::Settings settings{FolderCheck::absolute(options.source),
                                  FolderCheck::absolute(options.destination),
                                  options.dryRun,
                                  options.json,
                                  !options.quiet && ::isatty(STDERR_FILENO) == 1,
                                  options.walkers};
    // The bytes go in beside the QString because fromStdString decodes UTF-8, and a path in
    // another encoding would not survive that. Both calls must precede the move of settings below.
    job.setFolder(0, QString::fromStdString(settings.source), settings.source);
    job.setFolder(1, QString::fromStdString(settings.destination), settings.destination);
    job.replaceNames(names.names);
    CollectJob collect(job, std::move(settings));
    if (!collect.start())
        return ExitStatus::badInput;
    return QCoreApplication::exec();
}
