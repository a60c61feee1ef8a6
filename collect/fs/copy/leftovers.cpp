#include "leftovers.h"

#include "directory.h"
#include "staging.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace orvanta::fs {

namespace {

void removeLeftovers(int dirFd, const StopFlags& stop)
{
    Listing listing;
    if (!listing.read(dirFd))
        return;
    for (std::size_t i = 0; i < listing.size() && !stop.raised(); ++i) {
        const std::string name(listing.name(i));
        struct stat st {};
        if (!isTemporaryName(name) || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
            || st.st_uid != ::geteuid())
            continue;
        if (S_ISREG(st.st_mode))
            ::unlinkat(dirFd, name.c_str(), 0);
        else if (S_ISDIR(st.st_mode))
            removeTree(dirFd, name, stop);
    }
}

// Waits for a copier that is removing leftovers to be done.
void holdShared(int dirFd, const StopFlags& stop)
{
    while (::flock(dirFd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK && !stop.raised())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

void claimDestination(int dirFd, const StopFlags& stop)
{
    if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0)
        removeLeftovers(dirFd, stop);
    else if (errno != EWOULDBLOCK)
        return; // no locks here: nothing can tell a leftover from a temporary in use
    holdShared(dirFd, stop);
}

} // namespace orvanta::fs
