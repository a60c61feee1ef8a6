#include "fs/copy/leftovers.h"

#include "fs/copy/name_claim.h"
#include "fs/copy/staging.h"
#include "fs/copy/tree_removal.h"
#include "fs/debug_log.h"
#include "fs/directory.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::fs {

namespace {

// The names of the form of a temporary's in the folder `dirFd`, read from a
// listing that may be very long without keeping it whole.
std::vector<std::string> temporaryNamesIn(int dirFd)
{
    std::vector<std::string> names;
    std::vector<char> buffer;
    DirReader reader(dirFd, buffer);
    DirEntryView entry;
    while (reader.next(entry)) {
        if (isTemporaryName(entry.name))
            names.emplace_back(entry.name);
    }
    return names;
}

void leaveInPlace(const std::string& name, const char* why)
{
    if (debugLogging())
        debugLog("removing the temporaries of a killed run: left " + name + " in place: " + why);
}

void removeLeftovers(int dirFd, const StopFlags& stop, DescriptorBudget* budget)
{
    for (const std::string& name : temporaryNamesIn(dirFd)) {
        struct stat st {};
        if (stop.raised())
            return;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (st.st_uid != ::geteuid())
            leaveInPlace(name, "owned by another user");
        else if (S_ISREG(st.st_mode)) {
            removeAbandonedClaim(dirFd, name);
            ::unlinkat(dirFd, name.c_str(), 0);
        } else if (S_ISDIR(st.st_mode))
            removeTree(dirFd, name, stop, budget);
        else
            leaveInPlace(name, "neither a file nor a folder");
    }
}

// Waits for a copier that is removing leftovers to be done.
void holdShared(int dirFd, const StopFlags& stop)
{
    while (::flock(dirFd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK && !stop.raised())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

void claimDestination(int dirFd, const StopFlags& stop, DescriptorBudget* budget)
{
    if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0)
        removeLeftovers(dirFd, stop, budget);
    else if (errno != EWOULDBLOCK)
        return; // no locks here: nothing can tell a leftover from a temporary in use
    holdShared(dirFd, stop);
}

} // namespace orvanta::fs
