#include "tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace orvanta::fs {

namespace {

// Folders further than this from the deepest one are closed and re-opened
// when the walk comes back to them.
constexpr std::size_t openFolderLimit = 64;

struct Match {
    std::size_t position; // in the list of names
    std::string_view name;
    EntryType type;
};

} // namespace

struct TreeWalk::Frame {
    UniqueFd fd;
    FileId id;
    std::string name;
    std::vector<std::pair<std::string, EntryType>> subfolders; // candidates, in name order
    std::size_t next = 0;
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
    if (UniqueFd fd = openFolder(root))
        filecorect(std::move(fd), folderName(root));

    while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.next == top.subfolders.size()) {
            leaveTop();
            continue;
        }
        auto& [child, type] = top.subfolders[top.next++];
        const std::string name = std::move(child);
        if (!top.fd && !reopen(stack_.size() - 1))
            continue;
        if (observer_.stopRequested()) {
            if (isFolderForStop(top, name, type))
                observer_.stopping();
            continue;
        }
        if (UniqueFd fd = openFolderAt(top.fd.get(), name))
            filecorect(std::move(fd), name);
    }
}

bool TreeWalk::isFolderForStop(Frame& frame, const std::string& child, EntryType type)
{
    if (type == EntryType::Directory)
        return true;
    struct stat st {};
    return ::fstatat(frame.fd.get(), child.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Enters one folder: announces it, copies its matches and lists its
// sub-folders. A folder already on the current path is left at once.
void TreeWalk::filecorect(UniqueFd fd, std::string name)
{
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return;
    const FileId id = fileIdOf(st);
    if (ancestors_.count(id) || !listing_.read(fd.get()))
        return;
    ++folders_;
    observer_.searching(name);
    copyfile(fd.get(), st.st_dev);
    copier_.publishIfStale();

    Frame frame{std::move(fd), id, std::move(name), {}, 0};
    for (std::size_t i = 0; i < listing_.size(); ++i)
        if (mayBeFolder(listing_.type(i)))
            frame.subfolders.emplace_back(std::string(listing_.name(i)), listing_.type(i));
    std::sort(frame.subfolders.begin(), frame.subfolders.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ancestors_.insert(id);
    stack_.push_back(std::move(frame));
    limitOpenFolders();
}

void TreeWalk::copyfile(int fd, dev_t dev)
{
    const std::shared_ptr<const NameIndex> names = observer_.names();
    if (!names || names->empty())
        return;
    std::vector<Match> matches;
    for (std::size_t i = 0; i < listing_.size(); ++i)
        if (auto position = names->find(listing_.name(i)))
            matches.push_back(Match{*position, listing_.name(i), listing_.type(i)});

    if (matches.size() < names->size() && folderIgnoresCase(fd, dev)) {
        // The folder's own rules decide what a name means; ask it for the rest.
        std::vector<bool> found(names->size());
        for (const Match& m : matches)
            found[static_cast<std::size_t>(std::find(names->names().begin(), names->names().end(), m.name) - names->names().begin())] = true;
        for (std::size_t k = 0; k < names->size(); ++k) {
            struct stat st {};
            if (!found[k] && ::fstatat(fd, names->names()[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                matches.push_back(Match{*names->find(names->names()[k]), names->names()[k], EntryType::Unknown});
        }
    }
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.position < b.position; });
    for (const Match& m : matches)
        copier_.copyInto(fd, m.name, m.type, observer_.destination());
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
    struct stat st {};
    if (up && ::fstat(up.get(), &st) == 0 && fileIdOf(st) == parent.id)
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
    struct stat st {};
    if (!current || ::fstat(current.get(), &st) != 0 || !(fileIdOf(st) == stack_[index].id)) {
        stack_[index].next = stack_[index].subfolders.size(); // the folder moved away
        return false;
    }
    stack_[index].fd = std::move(current);
    return true;
}

void TreeWalk::limitOpenFolders()
{
    if (stack_.size() > openFolderLimit)
        stack_[stack_.size() - 1 - openFolderLimit].fd.reset();
}

} // namespace orvanta::fs
