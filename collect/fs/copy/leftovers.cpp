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

// Adds to `names` the names of the form of a temporary's in the folder
// `dirFd`, read from a listing that may be very long without keeping it whole.
Outcome temporaryNamesIn(int dirFd, std::vector<std::string>& names)
{
    std::vector<char> buffer;
    DirReader reader(dirFd, buffer);
    DirEntryView entry;
    while (reader.next(entry)) {
        if (isTemporaryName(entry.name))
            names.emplace_back(entry.name);
    }
    if (reader.failed())
        return Failure::ofErrno(Side::Destination);
    return {};
}

void leaveInPlace(const std::string& name, const char* why)
{
    if (debugLogging())
        debugLog("removing the temporaries of a killed run: left " + name + " in place: " + why);
}

// Keeps the first of the failures met.
void keepFirst(Outcome& first, const Outcome& next)
{
    if (first && !next)
        first = next;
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
// tree, or left in place for the reason given, or nothing when it is gone
// already. Where no lock tells a live run's temporaries apart, one changed
// within `unusedFor` is kept.
struct Leftover {
    enum class Kind : unsigned char { File, Tree, Kept, Gone } kind;
    const char* why = nullptr;
};

Result<Leftover> leftoverOf(int dirFd, const std::string& name, std::chrono::seconds unusedFor)
{
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return Leftover{Leftover::Kind::Gone};
        return Failure::ofErrno(Side::Destination);
    }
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

// A temporary file: a claim's record or a journal keeps its file when what
// it names could not be settled, for the next run to try again.
Outcome removeLeftoverFile(int dirFd, const std::string& name)
{
    if (Outcome claim = removeAbandonedClaim(dirFd, name); !claim)
        return claim;
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
        return Failure::ofErrno(Side::Destination);
    return {};
}

Outcome removeLeftovers(int dirFd, const StopFlags& stop, DescriptorBudget* budget, std::chrono::seconds unusedFor)
{
    std::vector<std::string> names;
    Outcome all = temporaryNamesIn(dirFd, names);
    for (const std::string& name : names) {
        if (stop.raised())
            return Failure::stopped();
        const Result<Leftover> leftover = leftoverOf(dirFd, name, unusedFor);
        Outcome removed;
        if (!leftover)
            removed = leftover.failure();
        else if (leftover->kind == Leftover::Kind::Kept)
            leaveInPlace(name, leftover->why);
        else if (leftover->kind == Leftover::Kind::File)
            removed = removeLeftoverFile(dirFd, name);
        else if (leftover->kind == Leftover::Kind::Tree)
            removed = removeTree(dirFd, name, stop, budget); // what it leaves, it logs
        if (!removed && leftover && leftover->kind == Leftover::Kind::File)
            leaveInPlace(name, describe(removed.failure()).c_str());
        keepFirst(all, removed);
    }
    return all;
}

// Waits for a copier that is removing leftovers to be done. It asks again
// every 10 ms rather than wait in flock(): a blocking flock() has no time
// bound and no way to be woken by the job's stop short of a signal, and
// the other copier may take a while over a slow share.
Outcome holdShared(int dirFd, const StopFlags& stop)
{
    while (::flock(dirFd, LOCK_SH | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return Failure::ofErrno(Side::Destination);
        if (stop.raised())
            return Failure::stopped();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

} // namespace

Outcome claimDestination(int dirFd, const StopFlags& stop, DescriptorBudget* budget)
{
    Outcome removed;
    if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0)
        removed = removeLeftovers(dirFd, stop, budget, std::chrono::seconds(0));
    else if (errno != EWOULDBLOCK)
        return removeLeftoversWithoutLocks(dirFd, stop, budget);
    Outcome held = holdShared(dirFd, stop);
    keepFirst(held, removed);
    return held;
}

void copyDespiteLeftovers(const Outcome& claimed, std::string_view destination)
{
    if (!claimed && debugLogging())
        debugLog("claiming the destination " + std::string(destination) + ": " + describe(claimed.failure()));
}

Outcome removeLeftoversWithoutLocks(int dirFd, const StopFlags& stop, DescriptorBudget* budget,
                                    std::chrono::seconds unusedFor)
{
    return removeLeftovers(dirFd, stop, budget, unusedFor);
}

Outcome leftoversIn(int dirFd, std::vector<std::string>& names)
{
    std::chrono::seconds unusedFor{0};
    if (::flock(dirFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return {}; // another copier is at work there
        unusedFor = unusedByAnyRun;
    }
    std::vector<std::string> found;
    Outcome all = temporaryNamesIn(dirFd, found);
    for (std::string& name : found) {
        const Result<Leftover> leftover = leftoverOf(dirFd, name, unusedFor);
        if (!leftover)
            keepFirst(all, leftover.failure());
        else if (leftover->kind == Leftover::Kind::File || leftover->kind == Leftover::Kind::Tree)
            names.push_back(std::move(name));
    }
    // Let go of at once; a lock kept by a failure would go with the folder's descriptor.
    ::flock(dirFd, LOCK_UN);
    return all;
}

} // namespace orvanta::fs
