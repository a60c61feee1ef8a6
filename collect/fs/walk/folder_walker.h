#pragma once

#include "directory.h"
#include "walk_tasks.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvanta::fs {

class NameIndex;
class WalkObserver;

// Walks one part of the tree depth-first, pre-order, for one thread: in each
// folder it reports the listed names the folder holds, then enters its
// sub-folders in byte order of their names. Links are followed; a folder
// already on the current path is not entered again. It keeps its own stack,
// opens each folder relative to its parent and holds a bounded number of
// descriptors, so any depth works. A folder that fails (cannot be opened,
// read or re-opened) ends its own visit quietly and the walk goes on with its
// parent. When another walker waits for work, it gives away the last
// sub-folder it has not reached on the shallowest level.
class FolderWalker {
public:
    FolderWalker(std::size_t index, WalkObserver& observer, WalkTasks& tasks);
    ~FolderWalker();

    void walk(Subtree part);
    // Called after every folder searched, on the walking thread.
    void setAfterFolder(std::function<void()> afterFolder) { afterFolder_ = std::move(afterFolder); }

    std::uint64_t foldersSearched() const { return folders_; }

private:
    struct Frame;
    struct Match;

    void enterPart();
    void enterChild(Frame& parent);
    void filecorect(UniqueFd fd, std::string name, FileId id, bool mayIgnoreCase);
    void report(int fd, const NameIndex& names, bool ignoresCase);
    void leaveTop();
    bool reopen(std::size_t index);
    UniqueFd openFirst() const;
    void limitOpenFolders();
    bool isFolderForStop(Frame& frame, const std::string& child, EntryType type);
    std::optional<Subtree> cut();

    const std::size_t index_;
    WalkObserver& observer_;
    WalkTasks& tasks_;
    std::function<void()> afterFolder_;
    Subtree part_;
    std::vector<Frame> stack_;
    std::unordered_set<FileId, FileIdHash> ancestors_;
    std::vector<char> dirBuffer_;
    std::vector<Match> matches_;
    std::string matchNames_; // the matched names, one after the other
    std::uint64_t folders_ = 0;
};

} // namespace orvanta::fs
