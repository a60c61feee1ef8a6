#include "fs/copy/leftovers.h"

#include "fs/copy/name_claim.h"
#include "fs/copy/staging.h"
#include "fs/copy/tree_removal.h"
#include "fs/debug_log.h"
#include "fs/directory.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Whether `st` was changed within `age` before now.
bool changedWithin(const struct stat& st, std::chrono::seconds age)
{
    const auto now = std::chrono::system_clock::now();
    const auto changed = std::chrono::system_clock::from_time_t(std::max(st.st_mtime, st.st_ctime));
    return now - changed < age;
}

void removeLeftovers(int dirFd, const StopFlags& stop, DescriptorBudget* budget, std::chrono::seconds unusedFor)
{
    for (const std::string& name : temporaryNamesIn(dirFd)) {
        struct stat st {};
        if (stop.raised())
            return;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (st.st_uid != ::geteuid())
            leaveInPlace(name, "owned by another user");
        else if (unusedFor.count() > 0 && changedWithin(st, unusedFor))
            leaveInPlace(name, "changed lately: another run may be using it");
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
        removeLeftovers(dirFd, stop, budget, std::chrono::seconds(0));
    else if (errno != EWOULDBLOCK)
        return removeLeftoversWithoutLocks(dirFd, stop, budget);
    holdShared(dirFd, stop);
}

void removeLeftoversWithoutLocks(int dirFd, const StopFlags& stop, DescriptorBudget* budget,
                                 std::chrono::seconds unusedFor)
{
    removeLeftovers(dirFd, stop, budget, unusedFor);
}

} // namespace orvanta::fs
