#include "fs/copy/folder_copy.h"

#include "fs/copy/copy_metadata.h"
#include "fs/copy/data_transfer.h"
#include "fs/directory.h"
#include "fs/copy/folder_trail.h"
#include "fs/copy/source_unchanged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace orvanta::fs {

namespace {

// One folder of the copy: its source's mode and times, and the sub-folders
// still to be copied.
struct Level {
    struct stat st;
    std::vector<std::string> folders;
};

// Errors that mean the source item is no longer what the listing showed.
bool vanished(int error)
{
    return error == ENOENT || error == ELOOP || error == ENOTDIR;
}

class TreeCopy {
public:
    TreeCopy(FolderSource& source, int destDirFd, const std::string& destName, const StopFlags& stop,
             Durability& durability, DescriptorBudget* budget, WritesTo writesTo, std::vector<std::string>* leftOut)
        : src_(source.parentFd, source.name, true, Side::Source, trailOpener()),
          dst_(destDirFd, destName, false, Side::Destination, trailOpener()), stop_(stop), durability_(durability),
          budget_(budget), writesTo_(writesTo), readsFrom_(source.readsFrom), leftOut_(leftOut),
          parentDone_(std::move(source.parentDone)), rootName_(source.name)
    {
    }

    Outcome run(UniqueFd sourceFd, int destDirFd, const std::string& destName);

private:
    Outcome enterNext(Level& top);
    Outcome leaveLevel();
    Outcome copyLevel(Level& level);
    Outcome copyItems(Level& level);
    Outcome copyRegular(const std::string& name);
    Outcome copyLink(const std::string& name);
    UniqueFd openItem(int dirFd, const std::string& name, int flags, mode_t mode = 0);
    UniqueFd openSubfolder(int dirFd, const std::string& name);
    template <typename Open> UniqueFd openWhenFree(Open open);
    // The trails go up and open their folders again as the copy's own
    // opens do: short of descriptors, they wait for them or make room.
    FolderTrail::Opener trailOpener()
    {
        return [this](const std::function<UniqueFd()>& open) { return openWhenFree(open); };
    }
    bool letGoOfSourceParent();
    void leaveOut(const std::string& name);
    void keptWithout(const Outcome& applied, const std::string& name) const;

    FolderTrail src_;
    FolderTrail dst_;
    const StopFlags& stop_;
    Durability& durability_;
    DescriptorBudget* const budget_;
    const WritesTo writesTo_;
    const ReadsFrom readsFrom_;
    std::vector<std::string>* const leftOut_;
    std::function<void()> parentDone_; // empty once the source's parent is let go of
    const std::string rootName_;       // of the source, for the debug log
    Listing listing_;
    std::vector<Level> levels_;
};

UniqueFd TreeCopy::openItem(int dirFd, const std::string& name, int flags, mode_t mode)
{
    return openWhenFree([&] { return UniqueFd(::openat(dirFd, name.c_str(), flags, mode)); });
}

UniqueFd TreeCopy::openSubfolder(int dirFd, const std::string& name)
{
    return openWhenFree([&] { return openPlainFolderAt(dirFd, name); });
}

template <typename Open> UniqueFd TreeCopy::openWhenFree(Open open)
{
    return openCounted(
        budget_, open, [this] { return stop_.raised(); }, [this] { return letGoOfSourceParent(); });
}

// The folder holding the source serves only to open the source again from
// the top, should going up by ".." fail; short of descriptors, it goes.
bool TreeCopy::letGoOfSourceParent()
{
    if (!parentDone_)
        return false;
    src_.forgetRootParent();
    std::exchange(parentDone_, nullptr)();
    return true;
}

// A FIFO, socket or device in the folder: never opened, and told.
void TreeCopy::leaveOut(const std::string& name)
{
    if (!leftOut_)
        return;
    const std::string folder = src_.pathBelowRoot();
    leftOut_->push_back(folder.empty() ? name : folder + '/' + name);
}

// A copy whose mode or times could not be given is kept (see
// keepWithoutMetadata()); `name` is in the current folder, empty for the
// folder itself.
void TreeCopy::keptWithout(const Outcome& applied, const std::string& name) const
{
    if (applied)
        return;
    std::string path = rootName_;
    if (const std::string below = src_.pathBelowRoot(); !below.empty())
        (path += '/') += below;
    if (!name.empty())
        (path += '/') += name;
    keepWithoutMetadata(applied, path);
}

Outcome TreeCopy::run(UniqueFd sourceFd, int destDirFd, const std::string& destName)
{
    Level root{};
    if (!sourceFd || !statFresh(sourceFd.get(), root.st))
        return Failure::ofErrno(Side::Source);
    if (Outcome started = src_.start(std::move(sourceFd)); !started)
        return started;
    if (Outcome started = dst_.start(openSubfolder(destDirFd, destName)); !started)
        return started;
    if (Outcome items = copyLevel(root); !items)
        return items;
    levels_.push_back(std::move(root));
    while (!levels_.empty()) {
        if (stop_.raised())
            return Failure::stopped();
        Outcome step = levels_.back().folders.empty() ? leaveLevel() : enterNext(levels_.back());
        if (!step)
            return step;
    }
    return Outcome();
}

Outcome TreeCopy::enterNext(Level& top)
{
    const std::string name = std::move(top.folders.back());
    top.folders.pop_back();
    UniqueFd from = openSubfolder(src_.fd(), name);
    Level level{};
    if (!from || !statFresh(from.get(), level.st))
        return vanished(errno) ? Outcome() : Failure::ofErrno(Side::Source);
    // The source goes down first: with few descriptors, the folder left is
    // closed before the copy of the new one is opened.
    if (Outcome entered = src_.enter(name, std::move(from)); !entered)
        return entered;
    if (::mkdirat(dst_.fd(), name.c_str(), 0700) != 0)
        return Failure::ofErrno(Side::Destination);
    if (Outcome entered = dst_.enter(name, openSubfolder(dst_.fd(), name)); !entered)
        return entered;
    if (Outcome items = copyLevel(level); !items)
        return items;
    levels_.push_back(std::move(level));
    return Outcome();
}

// The folder's items are all in place: it gets its mode and times (only now,
// since a read-only mode would refuse them), and the copy goes up a level.
// A folder that changed since it was opened (an item added, removed or
// renamed in it, even among the sub-folders copied meanwhile) makes the whole
// copy fail: it may lack items or hold some twice.
Outcome TreeCopy::leaveLevel()
{
    const struct stat st = levels_.back().st;
    if (Outcome same = unchangedSince(src_.fd(), st); !same)
        return same;
    levels_.pop_back();
    if (levels_.empty()) {
        keptWithout(applyMetadata(dst_.fd(), st), {});
        return durability_.made(dst_.fd());
    }
    Result<UniqueFd> left = dst_.leave();
    if (!left)
        return left.failure();
    keptWithout(applyMetadata(left->get(), st), {});
    if (Outcome made = durability_.made(left->get()); !made)
        return made;
    left->reset();
    if (Result<UniqueFd> up = src_.leave(); !up)
        return up.failure();
    return Outcome();
}

// Copies the files and links of the current folder and lists its
// sub-folders. A folder that changed meanwhile is found out here already
// when its sub-folders would be copied before it is left.
Outcome TreeCopy::copyLevel(Level& level)
{
    Outcome items = copyItems(level);
    if (items && !level.folders.empty())
        return unchangedSince(src_.fd(), level.st);
    return items;
}

Outcome TreeCopy::copyItems(Level& level)
{
    if (!listing_.read(src_.fd()))
        return Failure::ofErrno(Side::Source);
    for (std::size_t i = 0; i < listing_.size(); ++i) {
        if (stop_.raised())
            return Failure::stopped();
        std::string name(listing_.name(i));
        EntryType type = listing_.type(i);
        if (type == EntryType::Unknown) {
            struct stat st {};
            if (::fstatat(src_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // vanished meanwhile
            type = S_ISREG(st.st_mode) ? EntryType::Regular
                : S_ISDIR(st.st_mode)  ? EntryType::Directory
                : S_ISLNK(st.st_mode)  ? EntryType::Symlink
                                       : EntryType::Other;
        }
        Outcome outcome;
        if (type == EntryType::Regular)
            outcome = copyRegular(name);
        else if (type == EntryType::Symlink)
            outcome = copyLink(name);
        else if (type == EntryType::Directory)
            level.folders.push_back(std::move(name));
        else
            leaveOut(name);
        if (!outcome)
            return outcome;
    }
    return Outcome();
}

Outcome TreeCopy::copyRegular(const std::string& name)
{
    UniqueFd in = openItem(src_.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (!in || !statFresh(in.get(), st))
        return vanished(errno) ? Outcome() : Failure::ofErrno(Side::Source);
    if (!S_ISREG(st.st_mode)) {
        leaveOut(name); // replaced by something that is not copied
        return Outcome();
    }
    UniqueFd out = openItem(dst_.fd(), name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!out)
        return Failure::ofErrno(Side::Destination);
    if (Outcome moved = transferData(in.get(), out.get(), st, stop_, writesTo_, readsFrom_); !moved)
        return moved;
    keptWithout(applyMetadata(out.get(), st), name);
    if (Outcome made = durability_.made(out.get()); !made)
        return made;
    if (::close(out.release()) != 0)
        return Failure::ofErrno(Side::Destination);
    return unchangedSince(in.get(), st);
}

Outcome TreeCopy::copyLink(const std::string& name)
{
    struct stat st {};
    if (::fstatat(src_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return vanished(errno) ? Outcome() : Failure::ofErrno(Side::Source);
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlinkat(src_.fd(), name.c_str(), target.data(), target.size());
    if (n < 0)
        return errno == EINVAL || vanished(errno) ? Outcome() : Failure::ofErrno(Side::Source);
    if (static_cast<std::size_t>(n) >= target.size())
        return Failure::because(Reason::Vanished); // changed between its size and its reading
    target[static_cast<std::size_t>(n)] = '\0';
    if (::symlinkat(target.data(), dst_.fd(), name.c_str()) != 0)
        return Failure::ofErrno(Side::Destination);
    keptWithout(applyLinkTimes(dst_.fd(), name.c_str(), st), name);
    return Outcome();
}

} // namespace

Outcome copyFolderTree(FolderSource source, int destDirFd, const std::string& destName, const StopFlags& stop,
                       Durability& durability, DescriptorBudget* budget, WritesTo writesTo,
                       std::vector<std::string>* leftOut)
{
    UniqueFd sourceFd = std::move(source.fd);
    TreeCopy copy(source, destDirFd, destName, stop, durability, budget, writesTo, leftOut);
    return copy.run(std::move(sourceFd), destDirFd, destName);
}

} // namespace orvanta::fs
