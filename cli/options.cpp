/*
 * Turns the command line into an Options value or a one-line problem, and holds the help and
 * version texts. parseOptions loops over getopt_long and hands each result to takeOption, which
 * fills in Options and answers with a problem text, empty when the option is usable. The first
 * problem ends the parse; otherwise the arguments left over become the two folders and the names.
 * The functions share getopt's globals optarg, optind and optopt, so two parses must not run at
 * once.
 */
#include "options.h"

#include "list_file.h"
#include "shown_bytes.h"
#include "version.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// Starts at 256, above every unsigned char value, so that no long-only option can collide with a
// short option's letter in takeOption's switch.
enum LongOnly { jsonOption = 256, encodingOption, walkersOption, versionOption };

// An entry with a short twin returns that letter, so both spellings reach the same case. The null
// flag pointers make getopt_long return the last field, and the zero entry ends the table.
const option longOptions[] = {
    {"names-from", required_argument, nullptr, 'f'},
    {"encoding", required_argument, nullptr, encodingOption},
    {"dry-run", no_argument, nullptr, 'n'},
    {"json", no_argument, nullptr, jsonOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"walkers", required_argument, nullptr, walkersOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, versionOption},
    {nullptr, 0, nullptr, 0},
};

// The option getopt_long stopped at, as the user wrote it.
std::string offendingOption(char** argv, int index, int shortOption)
{
    if (shortOption != 0 && shortOption != '?')
        return std::string("-") + static_cast<char>(shortOption);
    // For an unknown long option optopt is 0 and optind has already moved past it, so the argument
    // just before is the one to quote.
    return shownBytes(argv[index - 1]);
}

// Writes walkers only on success, so a refused text leaves the earlier value in place.
bool parseWalkers(const char* text, unsigned& walkers)
{
    char* end = nullptr;
    // strtoul sets errno on overflow but does not reset it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // "" stops at its start and "8x" before its end, so both are refused; so is 0, which in
    // Options means the file system chooses. The minus has its own test because strtoul negates in
    // unsigned arithmetic: with 64 bits, -18446744073709551615 would come out as 1.
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 1024 || text[0] == '-')
        return false;
    walkers = static_cast<unsigned>(value);
    return true;
}

// Takes one option; returns why it cannot be used, or nothing.
std::string takeOption(int c, Options& options, char** argv)
{
    switch (c) {
    case 'f':
        if (optarg == std::string("-")
            && std::find(options.listFiles.begin(), options.listFiles.end(), "-") != options.listFiles.end())
            return "the standard input (-f -) can be read once only";
        options.listFiles.emplace_back(optarg);
        return {};
    case encodingOption:
        // Checked at once, so an unknown encoding is refused even when no list is given.
        if (!ListFile::isKnownEncoding(optarg))
            return "--encoding " + shownBytes(optarg) + ": unknown encoding";
        options.encoding = optarg;
        return {};
    case 'n':
        options.dryRun = true;
        return {};
    case jsonOption:
        options.json = true;
        return {};
    case 'q':
        options.quiet = true;
        return {};
    case walkersOption:
        if (!parseWalkers(optarg, options.walkers))
            return "--walkers " + shownBytes(optarg) + ": not a number from 1 to 1024";
        return {};
    case 'h':
        // The parse goes on after this, so a bad option later on the line is still refused, and of
        // --help and --version the last one wins.
        options.action = Options::Action::Help;
        return {};
    case versionOption:
        options.action = Options::Action::Version;
        return {};
    case ':':
        return offendingOption(argv, optind, optopt) + ": needs an argument";
    default:
        return offendingOption(argv, optind, optopt) + ": unknown option";
    }
}

} // namespace

ParsedOptions parseOptions(int argc, char** argv)
{
    ParsedOptions parsed;
    Options& options = parsed.options;
    // Keeps getopt_long from printing messages of its own; the caller reports the problem text
    // instead.
    opterr = 0;
    optind = 1;
    int c = 0;
    // The leading colon makes a missing argument come back as ':' instead of '?', which lets
    // takeOption tell the two problems apart.
    while ((c = getopt_long(argc, argv, ":f:nqh", longOptions, nullptr)) != -1) {
        parsed.problem = takeOption(c, options, argv);
        if (!parsed.problem.empty())
            return parsed;
    }
    // Help and version need no folders, so they leave before the folders are counted.
    if (options.action != Options::Action::Collect)
        return parsed;
    if (argc - optind < 2) {
        parsed.problem = argc - optind == 0 ? "no SOURCE and DESTINATION folders given" : "no DESTINATION folder given";
        return parsed;
    }
    // For "orvanta-collect -n src dst a b" optind is 2: the source is argv[2], the destination
    // argv[3], and the names start at argv[4].
    options.source = argv[optind];
    options.destination = argv[optind + 1];
    for (int i = optind + 2; i < argc; ++i)
        if (argv[i][0] != '\0') // an empty argument names nothing, as an empty field of a list
            options.names.emplace_back(argv[i]);
    return parsed;
}

// Written by hand, so a change to longOptions, to the limits in parseWalkers or to the exit
// statuses has to be made here too.
std::string helpText()
{
    return "Usage: orvanta-collect [OPTION]... SOURCE DESTINATION [NAME]...\n"
           "Search the folder tree SOURCE for items with the given names and copy each\n"
           "name's first hit, in walk order, into the folder DESTINATION, never replacing\n"
           "what is there. Each NAME argument is one name, spaces included. At the end the\n"
           "account of the job is printed: what was copied and from where, and what was not.\n"
           "\n"
           "  -f, --names-from=FILE  read names from FILE (- for the standard input), split\n"
           "                           at line breaks, tabs and ASCII commas; may be given\n"
           "                           more than once\n"
           "      --encoding=NAME    the encoding of lists without a byte order mark\n"
           "                           (default UTF-8; cp932 for a Japanese spreadsheet's CSV)\n"
           "  -n, --dry-run          decide as a run in which every copy succeeds would,\n"
           "                           and write nothing\n"
           "      --json             print the account as one JSON object\n"
           "  -q, --quiet            show no progress on the standard error\n"
           "      --walkers=N        read folders with N threads, the copying one included\n"
           "                           (default: chosen by the file system)\n"
           "  -h, --help             display this help and exit\n"
           "      --version          output version information and exit\n"
           "\n"
           "Exit status:\n"
           "  0    every name was found and is in DESTINATION (copied, or there already)\n"
           "  1    something was not found, not copied or not searched: the account says what\n"
           "  2    bad usage or input: nothing was done\n"
           "  130  stopped by SIGINT, 143 by SIGTERM\n"
           "\n"
           "A dry run exits as the run would if every copy succeeded. See orvanta-collect(1)\n"
           "for the JSON schema and examples.\n";
}

std::string versionText()
{
    // ORVANTA_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    return "orvanta-collect (Orvanta) " ORVANTA_VERSION "\n"
           "Copyright (C) 2026 Orvanta Project\n";
}
