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
#include <optional>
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

// What a temporary a killed run left is to become: removed as a file (with
// the placeholder of its claim, if it is a claim's record), removed as a
// tree, or left in place for the reason given. Where no lock tells a live
// run's temporaries apart, one changed within `unusedFor` is kept.
struct Leftover {
    enum class Kind : unsigned char { File, Tree, Kept } kind;
    const char* why = nullptr;
};

std::optional<Leftover> leftoverOf(int dirFd, const std::string& name, std::chrono::seconds unusedFor)
{
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    if (st.st_uid != ::geteuid())
        return Leftover{Leftover::Kind::Kept, "owned by another user"};
    if (unusedFor.count() > 0 && changedWithin(st, unusedFor))
        return Leftover{Leftover::Kind::Kept, "changed lately: another run may be using it"};
    if (S_ISREG(st.st_mode))
        return Leftover{Leftover::Kind::File};
    if (S_ISDIR(st.st_mode))
        return Leftover{Leftover::Kind::Tree};
    return Leftover{Leftover::Kind::Kept, "neither a file nor a folder"};
}

void removeLeftovers(int dirFd, const StopFlags& stop, DescriptorBudget* budget, std::chrono::seconds unusedFor)
{
    for (const std::string& name : temporaryNamesIn(dirFd)) {
        if (stop.raised())
            return;
        const std::optional<Leftover> leftover = leftoverOf(dirFd, name, unusedFor);
        if (!leftover)
            continue;
        if (leftover->kind == Leftover::Kind::Kept)
            leaveInPlace(name, leftover->why);
        else if (leftover->kind == Leftover::Kind::File) {
            removeAbandonedClaim(dirFd, name);
            ::unlinkat(dirFd, name.c_str(), 0);
        } else
            removeTree(dirFd, name, stop, budget);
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

std::vector<std::string> leftoversIn(int dirFd)
{
    std::vector<std::string> names;
    std::chrono::seconds unusedFor{0};
    if (::flock(dirFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return names; // another copier is at work there
        unusedFor = unusedByAnyRun;
    }
    for (std::string& name : temporaryNamesIn(dirFd)) {
        const std::optional<Leftover> leftover = leftoverOf(dirFd, name, unusedFor);
        if (leftover && leftover->kind != Leftover::Kind::Kept)
            names.push_back(std::move(name));
    }
    ::flock(dirFd, LOCK_UN);
    return names;
}

} // namespace orvanta::fs
