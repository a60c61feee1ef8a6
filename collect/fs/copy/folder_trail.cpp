#include "fs/copy/folder_trail.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace orvanta::fs {

FolderTrail::FolderTrail(int rootParentFd, std::string rootName, bool followRootLink, Side side, Opener opener)
    : rootParentFd_(rootParentFd), rootName_(std::move(rootName)), followRootLink_(followRootLink), side_(side),
      opener_(std::move(opener))
{
}

Outcome FolderTrail::start(UniqueFd root)
{
    struct stat st {};
    if (!root || ::fstat(root.get(), &st) != 0)
        return Failure::ofErrno(side_);
    steps_.assign(1, Step{rootName_, fileIdOf(st)});
    current_ = std::move(root);
    return {};
}

std::string FolderTrail::pathBelowRoot() const
{
    std::string path;
    for (std::size_t i = 1; i < steps_.size(); ++i)
        path.append(i > 1 ? "/" : "").append(steps_[i].name);
    return path;
}

Outcome FolderTrail::enter(std::string_view name, UniqueFd child)
{
    struct stat st {};
    if (!child || ::fstat(child.get(), &st) != 0)
        return Failure::ofErrno(side_);
    steps_.push_back(Step{std::string(name), fileIdOf(st)});
    current_ = std::move(child);
    return {};
}

// A folder of the trail is the very one entered: a copy never goes on in
// another folder that took its name.
Outcome FolderTrail::isStep(int fd, std::size_t depth) const
{
    if (isSameFolder(fd, steps_[depth].id, FolderMatch::Exact))
        return {};
    return Failure::of(ENOENT, side_);
}

Result<UniqueFd> FolderTrail::leave()
{
    if (steps_.size() < 2)
        return Failure::of(EINVAL, side_);
    const std::size_t above = steps_.size() - 2;
    UniqueFd up = openOne([this] { return openFolderAt(current_.get(), ".."); });
    if (!up || !isStep(up.get(), above)) {
        Result<UniqueFd> again = reopen(above);
        if (!again)
            return again;
        up = std::move(*again);
    }
    steps_.pop_back();
    UniqueFd left = std::move(current_);
    current_ = std::move(up);
    return left;
}

Result<UniqueFd> FolderTrail::reopen(std::size_t depth) const
{
    if (rootParentFd_ < 0)
        return Failure::of(ENOENT, side_);
    UniqueFd at = openOne([this] {
        return followRootLink_ ? openFolderAt(rootParentFd_, rootName_) : openPlainFolderAt(rootParentFd_, rootName_);
    });
    if (!at)
        return Failure::ofErrno(side_);
    if (Outcome same = isStep(at.get(), 0); !same)
        return same.failure();
    for (std::size_t i = 1; i <= depth; ++i) {
        UniqueFd next = openOne([&] { return openPlainFolderAt(at.get(), steps_[i].name); });
        if (!next)
            return Failure::ofErrno(side_);
        if (Outcome same = isStep(next.get(), i); !same)
            return same.failure();
        at = std::move(next);
    }
    return at;
}

} // namespace orvanta::fs
