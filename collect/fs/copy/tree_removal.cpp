#include "fs/copy/tree_removal.h"

#include "fs/copy/folder_trail.h"
#include "fs/debug_log.h"
#include "fs/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace orvanta::fs {

namespace {

// What an item is and where it lies, as seen without following a link or
// setting off an automount.
struct Place {
    mode_t mode = 0;
    FileId id;
    uid_t owner = 0;
    std::uint64_t mount = 0; // the mount's number, where the system tells it
    bool mountKnown = false;
    bool mountRoot = false; // the item is the root of a mount
};

bool placeByStat(int dirFd, const char* name, Place& place)
{
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH)) != 0)
        return false;
    place = Place{st.st_mode, fileIdOf(st), st.st_uid};
    return true;
}

// The place of `name` in `dirFd`, or of `dirFd` itself when `name` is empty.
bool placeOf(int dirFd, const char* name, Place& place)
{
#if defined(__linux__) && defined(STATX_MNT_ID)
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
    if (::statx(dirFd, name, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID, &sx) != 0)
        return errno == ENOSYS && placeByStat(dirFd, name, place);
    place.mode = sx.stx_mode;
    place.id = FileId{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
    place.owner = sx.stx_uid;
    place.mountKnown = (sx.stx_mask & STATX_MNT_ID) != 0;
    place.mount = sx.stx_mnt_id;
#if defined(STATX_ATTR_MOUNT_ROOT)
    place.mountRoot = (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    return true;
#else
    return placeByStat(dirFd, name, place);
#endif
}

// Whether `item` lies on the mount of `ground`: the same device and, where
// the system numbers mounts, the same mount, so that a folder of the same
// file system bind-mounted there is told apart too.
bool onMountOf(const Place& item, const Place& ground)
{
    return !item.mountRoot && item.id.dev == ground.id.dev
        && (!item.mountKnown || !ground.mountKnown || item.mount == ground.mount);
}

// Why the folder `item` of the tree whose top is `top` is not the program's
// to enter; null when it is.
const char* whyNotOurs(const Place& item, const Place& top)
{
    if (!S_ISDIR(item.mode))
        return "not a folder, and it could not be removed";
    if (!onMountOf(item, top))
        return "a mount point or on another file system";
    if (item.owner != top.owner)
        return "owned by another user";
    return nullptr;
}

// A removal of one tree, gone through with a FolderTrail: the folders still
// to be emptied are kept level by level, as names.
class TreeRemoval {
public:
    TreeRemoval(int dirFd, const std::string& name, const StopFlags& stop, DescriptorBudget* budget)
        : dirFd_(dirFd), name_(name), stop_(stop), budget_(budget),
          trail_(dirFd, name, false, Side::Destination,
                 [this](const std::function<UniqueFd()>& open) { return openWhenFree(open); })
    {
    }

    Outcome run();

private:
    Outcome start();
    void enterNext();
    Outcome leaveEmptied();
    std::vector<std::string> removeAllButFolders();
    UniqueFd openFolder(int parentFd, const std::string& name, const Place& seen);
    UniqueFd openWhenFree(const std::function<UniqueFd()>& open);
    void leaveInPlace(std::string_view item, std::string_view why, int error);
    static Failure failed(int error) { return Failure::of(error, Side::Destination); }

    const int dirFd_;
    const std::string name_;
    const StopFlags& stop_;
    DescriptorBudget* const budget_;
    FolderTrail trail_;
    Place top_;
    Listing listing_;
    std::vector<std::vector<std::string>> pending_; // sub-folders still to empty, level by level
    std::vector<std::string> path_;                 // from the top down to the current folder, for the log
    Outcome left_;                                  // the first item left in place, why
};

UniqueFd TreeRemoval::openWhenFree(const std::function<UniqueFd()>& open)
{
    return openCounted(budget_, open, [this] { return stop_.raised(); });
}

// `item`: in the current folder; empty for the top itself. `error`: the
// system's error that kept it, or the nearest to the cause.
void TreeRemoval::leaveInPlace(std::string_view item, std::string_view why, int error)
{
    if (left_)
        left_ = failed(error);
    if (!debugLogging())
        return;
    std::string line = "removing a temporary: left " + name_;
    for (const std::string& folder : path_)
        line += '/' + folder;
    if (!item.empty())
        (line += '/') += item;
    (line += " in place: ") += why;
    debugLog(line);
}

// Opens the folder `name` of `parentFd`, seen as `seen`, for emptying it:
// only the very folder seen, on the temporary's mount. It is made readable
// and writable where it is not.
UniqueFd TreeRemoval::openFolder(int parentFd, const std::string& name, const Place& seen)
{
    UniqueFd fd = openWhenFree([&] { return openPlainFolderAt(parentFd, name); });
    if (!fd && errno == EACCES && ::fchmodat(parentFd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0)
        fd = openWhenFree([&] { return openPlainFolderAt(parentFd, name); });
    Place opened;
    if (!fd || !placeOf(fd.get(), "", opened)) {
        const int error = errno;
        leaveInPlace(name, std::strerror(error), error);
        errno = error;
        return UniqueFd();
    }
    if (opened.id != seen.id || whyNotOurs(opened, top_)) {
        leaveInPlace(name, "replaced as it was opened", EXDEV);
        errno = EXDEV;
        return UniqueFd();
    }
    if ((opened.mode & 0700) != 0700)
        ::fchmod(fd.get(), (opened.mode & 07777) | 0700);
    return fd;
}

// Removes every item of the current folder but its sub-folders, and returns
// their names. Removing a name reaches no further than the name: a link
// goes, not what it leads to, and a mount over a file refuses (EBUSY).
std::vector<std::string> TreeRemoval::removeAllButFolders()
{
    std::vector<std::string> folders;
    if (!listing_.read(trail_.fd())) {
        leaveInPlace({}, "cannot be listed", errno);
        return folders;
    }
    for (std::size_t i = 0; i < listing_.size(); ++i) {
        std::string item(listing_.name(i));
        if (listing_.type(i) != EntryType::Directory && ::unlinkat(trail_.fd(), item.c_str(), 0) == 0)
            continue;
        if (listing_.type(i) == EntryType::Directory || errno == EISDIR || errno == EPERM)
            folders.push_back(std::move(item)); // EISDIR, EPERM: a folder the listing did not tell as one
        else if (const int error = errno; error != ENOENT)
            leaveInPlace(item, error == EBUSY ? "a mount point" : std::strerror(error), error);
    }
    return folders;
}

// A top gone meanwhile is done with.
Outcome TreeRemoval::start()
{
    Place parent;
    if (!placeOf(dirFd_, "", parent) || !placeOf(dirFd_, name_.c_str(), top_))
        return errno == ENOENT ? Outcome() : failed(errno);
    if (!S_ISDIR(top_.mode) || !onMountOf(top_, parent)) {
        leaveInPlace({}, S_ISDIR(top_.mode) ? "a mount point" : "no longer a folder", EXDEV);
        return left_;
    }
    if (Outcome started = trail_.start(openFolder(dirFd_, name_, top_)); !started)
        return started.failure().error == ENOENT ? Outcome() : failed(started.failure().error);
    pending_.push_back(removeAllButFolders());
    return {};
}

void TreeRemoval::enterNext()
{
    const std::string child = std::move(pending_.back().back());
    pending_.back().pop_back();
    Place seen;
    if (!placeOf(trail_.fd(), child.c_str(), seen)) {
        if (const int error = errno; error != ENOENT)
            leaveInPlace(child, std::strerror(error), error);
        return;
    }
    if (const char* why = whyNotOurs(seen, top_)) {
        // Not a folder: its unlink was refused (EPERM); on another mount: EXDEV.
        leaveInPlace(child, why, S_ISDIR(seen.mode) && !onMountOf(seen, top_) ? EXDEV : EPERM);
        return;
    }
    if (trail_.enter(child, openFolder(trail_.fd(), child, seen))) {
        path_.push_back(child);
        pending_.push_back(removeAllButFolders());
    }
}

// The current folder holds nothing more that can go: it is removed from the
// one above, where the removal goes on. Fails when the way up is lost (the
// tree moved): nothing outside it is touched.
Outcome TreeRemoval::leaveEmptied()
{
    const std::string emptied = trail_.name();
    if (Result<UniqueFd> up = trail_.leave(); !up)
        return failed(up.failure().error);
    pending_.pop_back();
    path_.pop_back();
    if (::unlinkat(trail_.fd(), emptied.c_str(), AT_REMOVEDIR) != 0 && left_)
        left_ = failed(errno); // it holds what was left in place, told already, or its removal was refused
    return {};
}

Outcome TreeRemoval::run()
{
    if (Outcome started = start(); !started || pending_.empty())
        return started;
    while (pending_.size() > 1 || !pending_.back().empty()) {
        if (stop_.raised())
            return Failure::stopped();
        if (!pending_.back().empty())
            enterNext();
        else if (Outcome left = leaveEmptied(); !left)
            return left;
    }
    if (::unlinkat(dirFd_, name_.c_str(), AT_REMOVEDIR) != 0 && left_)
        return failed(errno);
    return left_;
}

} // namespace

Outcome removeTree(int dirFd, const std::string& name, const StopFlags& stop, DescriptorBudget* budget)
{
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT)
        return {};
    if (errno != EISDIR && errno != EPERM)
        return Failure::ofErrno(Side::Destination);
    return TreeRemoval(dirFd, name, stop, budget).run();
}

} // namespace orvanta::fs
