#include "tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace orvanta::fs {

namespace {

// Folders further than this from the deepest one are closed and re-opened
// when the walk comes back to them.
constexpr std::size_t openFolderLimit = 64;

bool identityOf(int fd, FileId& id)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    id = fileIdOf(st);
    return true;
}

} // namespace

struct TreeWalk::Match {
    std::size_t position; // in the list of names
    std::size_t offset;   // of the name in matchNames_
    std::uint32_t length;
    EntryType type;
};

struct TreeWalk::Frame {
    struct Subfolder {
        std::size_t offset;
        std::uint32_t length;
        EntryType type;
        ino_t ino;
    };

    UniqueFd fd;
    FileId id;             // the key of the ancestor check
    FileId openedId;       // as fstat() reports it, taken when fd is closed early
    std::string name;
    bool ignoresCase = false;
    std::string names;     // the candidates' names, one after the other
    std::vector<Subfolder> subfolders; // candidates, in name order
    std::size_t next = 0;

    std::string_view nameOf(const Subfolder& sub) const { return {names.data() + sub.offset, sub.length}; }
};

TreeWalk::TreeWalk(WalkObserver& observer, Copier& copier) : observer_(observer), copier_(copier) {}

TreeWalk::~TreeWalk() = default;

std::string folderName(const std::string& path)
{
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path.empty() ? path : "/";
    std::size_t start = path.find_last_of('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

void TreeWalk::run(const std::string& root)
{
    stack_.clear();
    ancestors_.clear();
    root_ = root;
    if (observer_.stopRequested()) {
        observer_.stopping();
        return;
    }
    FileId id;
    if (UniqueFd fd = openFolder(root); fd && identityOf(fd.get(), id))
        filecorect(std::move(fd), folderName(root), id, true);

    while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.next == top.subfolders.size())
            leaveTop();
        else
            enterChild(top);
    }
}

// Takes the parent's next candidate: enters it when it is a folder that may
// be searched, or notes the stop when a stop was requested.
void TreeWalk::enterChild(Frame& parent)
{
    const Frame::Subfolder sub = parent.subfolders[parent.next++];
    const std::string name(parent.nameOf(sub));
    if (!parent.fd && !reopen(stack_.size() - 1))
        return;
    if (observer_.stopRequested()) {
        if (isFolderForStop(parent, name, sub.type))
            observer_.stopping();
        return;
    }
    // A plain sub-folder is known by its listed inode; one reached through a
    // link (also one that became a link since the listing) is asked for the
    // identity of the folder it leads to.
    FileId id{parent.id.dev, sub.ino};
    UniqueFd fd;
    if (sub.type == EntryType::Directory)
        fd = openPlainFolderAt(parent.fd.get(), name);
    if (!fd) {
        fd = openFolderAt(parent.fd.get(), name);
        if (!fd || !identityOf(fd.get(), id))
            return;
    }
    filecorect(std::move(fd), name, id, parent.ignoresCase);
}

bool TreeWalk::isFolderForStop(Frame& frame, const std::string& child, EntryType type)
{
    if (type == EntryType::Directory)
        return true;
    struct stat st {};
    return ::fstatat(frame.fd.get(), child.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Enters one folder: reads its listing once, announces it, copies its
// matches and keeps its sub-folders for later. A folder already on the
// current path is left at once. Case-insensitive folders are looked for only
// below one (folders inherit the setting) or at the root.
void TreeWalk::filecorect(UniqueFd fd, std::string name, FileId id, bool mayIgnoreCase)
{
    if (ancestors_.count(id))
        return;
    const std::shared_ptr<const NameIndex> names = observer_.names();
    Frame frame;
    matches_.clear();
    matchNames_.clear();
    DirReader reader(fd.get(), dirBuffer_);
    for (DirEntryView entry; reader.next(entry);) {
        if (mayBeFolder(entry.type)) {
            frame.subfolders.push_back({frame.names.size(), static_cast<std::uint32_t>(entry.name.size()), entry.type, entry.ino});
            frame.names.append(entry.name);
        }
        if (auto position = names ? names->find(entry.name) : std::nullopt) {
            matches_.push_back(Match{*position, matchNames_.size(), static_cast<std::uint32_t>(entry.name.size()), entry.type});
            matchNames_.append(entry.name);
        }
    }
    if (reader.failed())
        return;

    ++folders_;
    observer_.searching(name);
    const bool ignoresCase = mayIgnoreCase && folderIgnoresCase(fd.get());
    if (names)
        copyfile(fd.get(), *names, ignoresCase);
    copier_.publishIfStale();

    frame.fd = std::move(fd);
    frame.id = id;
    frame.name = std::move(name);
    frame.ignoresCase = ignoresCase;
    std::sort(frame.subfolders.begin(), frame.subfolders.end(),
              [&frame](const Frame::Subfolder& a, const Frame::Subfolder& b) { return frame.nameOf(a) < frame.nameOf(b); });
    ancestors_.insert(id);
    stack_.push_back(std::move(frame));
    limitOpenFolders();
}

void TreeWalk::copyfile(int fd, const NameIndex& names, bool ignoresCase)
{
    auto nameOf = [this](const Match& m) { return std::string_view(matchNames_.data() + m.offset, m.length); };
    if (ignoresCase && matches_.size() < names.size()) {
        // The folder's own rules decide what a name means; ask it for the rest.
        for (const std::string& wanted : names.names()) {
            struct stat st {};
            const bool listed = std::any_of(matches_.begin(), matches_.end(), [&](const Match& m) { return nameOf(m) == wanted; });
            if (!listed && ::fstatat(fd, wanted.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                matches_.push_back(Match{*names.find(wanted), matchNames_.size(), static_cast<std::uint32_t>(wanted.size()), EntryType::Unknown});
                matchNames_.append(wanted);
            }
        }
    }
    std::sort(matches_.begin(), matches_.end(), [](const Match& a, const Match& b) { return a.position < b.position; });
    for (const Match& m : matches_)
        copier_.copyInto(fd, nameOf(m), m.type, observer_.destination());
}

void TreeWalk::leaveTop()
{
    Frame left = std::move(stack_.back());
    stack_.pop_back();
    ancestors_.erase(left.id);
    if (stack_.empty())
        return;
    Frame& parent = stack_.back();
    if (parent.fd || parent.next == parent.subfolders.size())
        return;
    // The parent was closed while the walk was deep below it; its ".." is
    // the quickest way back, when it leads to the very same folder.
    UniqueFd up(::openat(left.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FileId upId;
    if (up && identityOf(up.get(), upId) && upId == parent.openedId)
        parent.fd = std::move(up);
}

// Re-opens the folder at `index` by name from its nearest open ancestor.
bool TreeWalk::reopen(std::size_t index)
{
    std::size_t open = index;
    while (open > 0 && !stack_[open].fd)
        --open;
    UniqueFd current(stack_[open].fd ? ::dup(stack_[open].fd.get()) : openFolder(root_).release());
    for (std::size_t k = open + 1; k <= index && current; ++k)
        current = openFolderAt(current.get(), stack_[k].name);
    FileId currentId;
    if (!current || !identityOf(current.get(), currentId) || !(currentId == stack_[index].openedId)) {
        stack_[index].next = stack_[index].subfolders.size(); // the folder moved away
        return false;
    }
    stack_[index].fd = std::move(current);
    return true;
}

void TreeWalk::limitOpenFolders()
{
    if (stack_.size() <= openFolderLimit)
        return;
    Frame& far = stack_[stack_.size() - 1 - openFolderLimit];
    if (!far.fd)
        return;
    // Re-opening it later must find the very same folder.
    if (far.next < far.subfolders.size() && !identityOf(far.fd.get(), far.openedId))
        far.next = far.subfolders.size();
    far.fd.reset();
}

} // namespace orvanta::fs
