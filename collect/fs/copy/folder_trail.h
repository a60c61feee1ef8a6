#pragma once

#include "fs/copy/copy_outcome.h"
#include "fs/directory.h"
#include "fs/unique_fd.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::fs {

// A path of folders going down from a root folder, of which only the last is
// open: a tree of any depth is gone through with one descriptor (two for a
// moment). Going back up takes "..", checked against the folder that was
// left; where that fails (the folder was moved meanwhile, or is not
// searchable), the path is opened again from the root by its names, each
// checked. A path that no longer leads to the same folders fails with ENOENT.
// Its failures are told as the side's it goes through (source or destination).
class FolderTrail {
public:
    // Makes one open the trail needs (calls the open it is given), for
    // example through the job's descriptor budget.
    using Opener = std::function<UniqueFd(const std::function<UniqueFd()>& open)>;

    // The root is `rootName` in the folder `rootParentFd`, which must stay
    // open while the trail is used; `followRootLink`: the root may be reached
    // through a link. Without `opener`, the trail opens directly.
    FolderTrail(int rootParentFd, std::string rootName, bool followRootLink, Side side, Opener opener = {});

    // Starts at the root, already open as `root` (or not, errno set by the
    // open that failed).
    Outcome start(UniqueFd root);

    int fd() const { return current_.get(); }
    std::size_t depth() const { return steps_.empty() ? 0 : steps_.size() - 1; }
    const std::string& name() const { return steps_.back().name; } // of the current folder, in the one above
    // The current folder's path below the root ("" at the root).
    std::string pathBelowRoot() const;

    // Goes down into `name` of the current folder, opened as `child` by the
    // caller (or not, errno set by the open that failed).
    Outcome enter(std::string_view name, UniqueFd child);

    // The folder holding the root is no longer open: a path that must be
    // opened again from the root fails from now on (ENOENT).
    void forgetRootParent() { rootParentFd_ = -1; }

    // Goes up one level and hands back the descriptor of the folder left; on
    // failure the trail is unchanged.
    Result<UniqueFd> leave();

private:
    struct Step {
        std::string name;
        FileId id;
    };

    Result<UniqueFd> reopen(std::size_t depth) const;
    Outcome isStep(int fd, std::size_t depth) const;
    UniqueFd openOne(const std::function<UniqueFd()>& open) const { return opener_ ? opener_(open) : open(); }

    int rootParentFd_;
    std::string rootName_;
    bool followRootLink_;
    Side side_;
    Opener opener_;
    std::vector<Step> steps_;
    UniqueFd current_;
};

} // namespace orvanta::fs
