#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::fs {

// Why an item could not be copied or a folder could not be searched.
enum class Reason {
    NoSpace,         // the destination's volume is full (ENOSPC, EDQUOT, EFBIG)
    NoPermission,    // EACCES, EPERM, EROFS
    Unreadable,      // an I/O error or another failure reading the source
    Vanished,        // the item went away between the listing and its copy
    DestinationGone, // the destination is missing or no longer a folder
    SourceGone,      // the source folder is missing or cannot be read
    Stopped,         // abandoned by Stop in the middle of the copy
};

// Which side of a copy a failure is on.
enum class Side : std::uint8_t { Source, Destination };

// The reason an errno value stands for, on one side of a copy.
Reason reasonOf(int error, Side side);

// The reason's name in the code ("NoSpace"), for logs and tests.
const char* reasonName(Reason reason);

// One item or folder, by its path below the source folder (bytes, '/' between
// names; the source folder itself is "").
struct Problem {
    std::string path;
    Reason reason;
};

// What one job did not do, for the end-of-job report.
struct Account {
    std::uint64_t copied = 0;       // new items published in the destination
    std::uint64_t alreadyThere = 0; // found, but the destination held the name already
    std::vector<std::string> namesNotFound; // after a complete pass only
    std::vector<Problem> notCopied;
    std::vector<Problem> notSearched;
    bool stopped = false; // the pass was cut short by Stop

    bool allDone() const { return namesNotFound.empty() && notCopied.empty() && notSearched.empty(); }
};

} // namespace orvanta::fs
