#include "folder_walker.h"

#include "name_index.h"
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

// Opens a sub-folder as its parent's listing gives it. A plain sub-folder is
// known by its listed inode; one reached through a link (also one that
// became a link since the listing) is asked for the identity of the folder
// it leads to.
UniqueFd openListedFolder(int parentFd, const std::string& name, EntryType type, FileId& id)
{
    UniqueFd fd;
    if (type == EntryType::Directory)
        fd = openPlainFolderAt(parentFd, name);
    if (!fd) {
        fd = openFolderAt(parentFd, name);
        if (fd && !identityOf(fd.get(), id))
            fd.reset();
    }
    return fd;
}

} // namespace

struct FolderWalker::Match {
    std::size_t position; // in the list of names
    std::size_t offset;   // of the name in matchNames_
    std::uint32_t length;
    EntryType type;
};

struct FolderWalker::Frame {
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
    std::size_t left() const { return subfolders.size() - next; }
};

FolderWalker::FolderWalker(std::size_t index, WalkObserver& observer, WalkTasks& tasks)
    : index_(index), observer_(observer), tasks_(tasks)
{
}

FolderWalker::~FolderWalker() = default;

void FolderWalker::walk(Subtree part)
{
    part_ = std::move(part);
    stack_.clear();
    ancestors_.clear();
    ancestors_.insert(part_.ancestors.begin(), part_.ancestors.end());
    if (observer_.stopRequested()) {
        observer_.stopping();
        tasks_.passedOverForStop(index_);
        return;
    }
    enterPart();
    while (!stack_.empty()) {
        if (tasks_.splitWanted(index_))
            tasks_.offerSplit(index_, [this] { return cut(); });
        Frame& top = stack_.back();
        if (top.next == top.subfolders.size())
            leaveTop();
        else
            enterChild(top);
    }
}

void FolderWalker::enterPart()
{
    FileId id = part_.listedId;
    if (!part_.parent) {
        if (UniqueFd fd = openFolder(part_.name); fd && identityOf(fd.get(), id))
            filecorect(std::move(fd), folderName(part_.name), id, true);
        return;
    }
    if (UniqueFd fd = openListedFolder(part_.parent.get(), part_.name, part_.type, id))
        filecorect(std::move(fd), part_.name, id, part_.mayIgnoreCase);
}

// Takes the parent's next candidate: enters it when it is a folder that may
// be searched, or notes the stop when a stop was requested.
void FolderWalker::enterChild(Frame& parent)
{
    const Frame::Subfolder sub = parent.subfolders[parent.next++];
    const std::string name(parent.nameOf(sub));
    if (!parent.fd && !reopen(stack_.size() - 1))
        return;
    if (observer_.stopRequested()) {
        if (isFolderForStop(parent, name, sub.type)) {
            observer_.stopping();
            tasks_.passedOverForStop(index_);
        }
        return;
    }
    FileId id{parent.id.dev, sub.ino};
    if (UniqueFd fd = openListedFolder(parent.fd.get(), name, sub.type, id))
        filecorect(std::move(fd), name, id, parent.ignoresCase);
}

bool FolderWalker::isFolderForStop(Frame& frame, const std::string& child, EntryType type)
{
    if (type == EntryType::Directory)
        return true;
    struct stat st {};
    return ::fstatat(frame.fd.get(), child.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Enters one folder: reads its listing once, announces it, reports its
// matches and keeps its sub-folders for later. A folder already on the
// current path is left at once. Case-insensitive folders are looked for only
// below one (folders inherit the setting) or at the root.
void FolderWalker::filecorect(UniqueFd fd, std::string name, FileId id, bool mayIgnoreCase)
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
        report(fd.get(), *names, ignoresCase);
    if (afterFolder_)
        afterFolder_();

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

// Hands the folder's matches, in the order of the list, to be copied.
void FolderWalker::report(int fd, const NameIndex& names, bool ignoresCase)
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
    if (matches_.empty())
        return;
    std::sort(matches_.begin(), matches_.end(), [](const Match& a, const Match& b) { return a.position < b.position; });
    FoundItems found;
    for (const Match& m : matches_)
        found.items.push_back({std::string(nameOf(m)), m.type});
    tasks_.found(index_, fd, std::move(found));
}

void FolderWalker::leaveTop()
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
bool FolderWalker::reopen(std::size_t index)
{
    std::size_t open = index;
    while (open > 0 && !stack_[open].fd)
        --open;
    UniqueFd current(stack_[open].fd ? ::dup(stack_[open].fd.get()) : openFirst().release());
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

// The first folder of this part, opened again.
UniqueFd FolderWalker::openFirst() const
{
    return part_.parent ? openFolderAt(part_.parent.get(), stack_.front().name) : openFolder(part_.name);
}

void FolderWalker::limitOpenFolders()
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

// The last sub-folder not yet reached on the shallowest level that has one,
// given away whole; the walk keeps at least one more for itself.
std::optional<Subtree> FolderWalker::cut()
{
    std::size_t first = stack_.size();
    std::size_t left = 0;
    for (std::size_t k = 0; k < stack_.size() && left < 2; ++k) {
        if (stack_[k].left() > 0 && first == stack_.size())
            first = k;
        left += stack_[k].left();
    }
    if (left < 2 || !stack_[first].fd)
        return std::nullopt;
    Frame& from = stack_[first];
    Subtree part;
    part.parent = UniqueFd(::fcntl(from.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!part.parent)
        return std::nullopt;
    const Frame::Subfolder sub = from.subfolders.back();
    from.subfolders.pop_back();
    part.name = from.nameOf(sub);
    part.type = sub.type;
    part.listedId = FileId{from.id.dev, sub.ino};
    part.mayIgnoreCase = from.ignoresCase;
    part.ancestors = part_.ancestors;
    for (std::size_t k = 0; k <= first; ++k)
        part.ancestors.push_back(stack_[k].id);
    return part;
}

} // namespace orvanta::fs
