#include "fs/copy/folder_trail.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace orvanta::fs {

namespace {

// A folder of the trail is the very one entered: a copy never goes on in
// another folder that took its name.
bool hasId(int fd, const FileId& id)
{
    if (isSameFolder(fd, id, FolderMatch::Exact))
        return true;
    errno = ENOENT;
    return false;
}

} // namespace

FolderTrail::FolderTrail(int rootParentFd, std::string rootName, bool followRootLink, Opener opener)
    : rootParentFd_(rootParentFd), rootName_(std::move(rootName)), followRootLink_(followRootLink),
      opener_(std::move(opener))
{
}

bool FolderTrail::start(UniqueFd root)
{
    struct stat st {};
    if (!root || ::fstat(root.get(), &st) != 0)
        return false;
    steps_.assign(1, Step{rootName_, fileIdOf(st)});
    current_ = std::move(root);
    return true;
}

std::string FolderTrail::pathBelowRoot() const
{
    std::string path;
    for (std::size_t i = 1; i < steps_.size(); ++i)
        path.append(i > 1 ? "/" : "").append(steps_[i].name);
    return path;
}

bool FolderTrail::enter(std::string_view name, UniqueFd child)
{
    struct stat st {};
    if (!child || ::fstat(child.get(), &st) != 0)
        return false;
    steps_.push_back(Step{std::string(name), fileIdOf(st)});
    current_ = std::move(child);
    return true;
}

UniqueFd FolderTrail::leave()
{
    if (steps_.size() < 2) {
        errno = EINVAL;
        return UniqueFd();
    }
    const std::size_t above = steps_.size() - 2;
    UniqueFd up = openOne([this] { return openFolderAt(current_.get(), ".."); });
    if (!up || !hasId(up.get(), steps_[above].id))
        up = reopen(above);
    if (!up)
        return UniqueFd();
    steps_.pop_back();
    UniqueFd left = std::move(current_);
    current_ = std::move(up);
    return left;
}

UniqueFd FolderTrail::reopen(std::size_t depth) const
{
    if (rootParentFd_ < 0) {
        errno = ENOENT;
        return UniqueFd();
    }
    UniqueFd at = openOne([this] {
        return followRootLink_ ? openFolderAt(rootParentFd_, rootName_) : openPlainFolderAt(rootParentFd_, rootName_);
    });
    if (!at || !hasId(at.get(), steps_[0].id))
        return UniqueFd();
    for (std::size_t i = 1; i <= depth; ++i) {
        UniqueFd next = openOne([&] { return openPlainFolderAt(at.get(), steps_[i].name); });
        if (!next || !hasId(next.get(), steps_[i].id))
            return UniqueFd();
        at = std::move(next);
    }
    return at;
}

} // namespace orvanta::fs
