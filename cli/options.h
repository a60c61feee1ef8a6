#pragma once

#include <string>
#include <vector>

// What the command line asks for.
struct Options {
    enum class Action { Collect, Help, Version };
    Action action = Action::Collect;
    std::string source;                 // as given, bytes
    std::string destination;            // as given, bytes
    std::vector<std::string> names;     // given as arguments, each verbatim
    std::vector<std::string> listFiles; // -f, in order; "-" is the standard input
    std::string encoding;               // of lists without a byte order mark; empty: UTF-8
    bool dryRun = false;
    bool json = false;
    bool quiet = false;
    unsigned walkers = 0; // 0: chosen by the file system
};

// The options, or why the command line cannot be used (one line).
struct ParsedOptions {
    Options options;
    std::string problem;
};
ParsedOptions parseOptions(int argc, char** argv);

std::string helpText();
std::string versionText();
