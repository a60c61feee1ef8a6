#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::fs {

// Why an item could not be copied or a folder could not be searched. Which
// side of the copy refused is told apart (Side): the same errno means
// something else to the user on the source and on the destination.
enum class Reason {
    NoSpace,          // the destination's volume is full (ENOSPC, EDQUOT, EFBIG)
    NoPermission,     // EACCES, EPERM
    ReadOnly,         // EROFS: the volume is mounted read-only
    Unreadable,       // an I/O error or another failure on that side (reading the source, writing the destination)
    Vanished,         // the item went away between the listing and its copy
    DestinationGone,  // the destination is missing or no longer a folder
    SourceGone,       // the source folder is missing or cannot be read
    Stopped,          // abandoned by Stop in the middle of the copy
    Changed,          // the item changed while it was copied; the copy was not published
    HoldsDestination, // a folder that holds the destination folder: never copied into itself
    NotFileOrFolder,  // a FIFO, socket or device: never opened
    DanglingLink,     // a link whose target does not exist
};

// Which side of a copy a failure is on.
enum class Side : std::uint8_t { Source, Destination };

// The reason an errno value stands for, on one side of a copy.
Reason reasonOf(int error, Side side);

// The reason's name in the code ("NoSpace"), for logs and tests.
const char* reasonName(Reason reason);

// One item or folder, by its path below the source folder (bytes, '/' between
// names; the source folder itself is ""), and the side of the copy that failed.
struct Problem {
    std::string path;
    Reason reason;
    Side side = Side::Source;
};

// A hit of a name: the name in the destination (the item's own, bytes as
// listed) and the path of the item below the source folder.
struct Hit {
    std::string name;
    std::string from;
};

// A later hit of a name already decided, passed over: where it was, and
// where the job's copy came from (paths below the source folder); an empty
// copiedFrom means the destination held the name before the job.
struct PassedOver {
    std::string from;
    std::string copiedFrom;
};

// Typed names that reached an item listed under another spelling (another
// case, another Unicode form): the item's path below the source folder, and
// the names as typed.
struct Variants {
    std::string path;
    std::vector<std::string> typed;
};

// What one job did and did not do, for the end-of-job report.
struct Account {
    std::uint64_t copied = 0;       // new items published in the destination
    std::uint64_t alreadyThere = 0; // names the destination held before the job: foundThere.size()
    std::vector<Hit> copies;        // every copy published, in order
    std::vector<PassedOver> passedOver;
    std::vector<Hit> foundThere; // each name the destination held before the job, with its first hit
    std::vector<Variants> variants;
    std::vector<std::string> namesNotFound; // after a complete pass only
    std::vector<std::string> unusableNames; // typed names that cannot be a file name here, as typed
    std::vector<Problem> notCopied;
    std::vector<Problem> notSearched;
    bool stopped = false;         // the pass was cut short by Stop
    bool sourceLost = false;      // the source's share stopped answering: the walk ended there
    bool destinationLost = false; // the destination's share stopped answering: nothing more was tried there
    // A dry run: nothing was written, the copies are those a run would make
    // if every copy succeeded, and `leftovers` names the temporaries of a
    // killed run that such a run would remove from the destination.
    bool dryRun = false;
    std::vector<std::string> leftovers;

    bool allDone() const
    {
        return namesNotFound.empty() && unusableNames.empty() && notCopied.empty() && notSearched.empty() && !sourceLost
            && !destinationLost;
    }
};

} // namespace orvanta::fs
