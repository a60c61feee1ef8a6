#pragma once

#include "copier.h"
#include "directory.h"
#include "name_index.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvanta::fs {

// What the walk asks of the job it works for. Called on the walking thread.
class WalkObserver {
public:
    virtual ~WalkObserver() = default;
    virtual bool stopRequested() = 0;
    // A folder is entered and searched; `name` is its own name, as bytes.
    virtual void searching(std::string_view name) = 0;
    // A folder would be entered, but a stop was requested.
    virtual void stopping() = 0;
    // The names to collect as they stand now; asked once per folder.
    virtual std::shared_ptr<const NameIndex> names() = 0;
    // The destination folder as it stands now; asked for every copy.
    virtual std::string destination() = 0;
};

// Walks a folder tree depth-first, pre-order, and in each folder copies the
// listed names it holds before entering its sub-folders in byte order of
// their names. Links are followed; a folder already on the current path is
// not entered again. The walk keeps its own stack, opens each folder relative
// to its parent and holds a bounded number of descriptors, so any depth works.
// A folder that fails (cannot be opened, read or re-opened) ends its own
// visit quietly and the walk goes on with its parent.
class TreeWalk {
public:
    TreeWalk(WalkObserver& observer, Copier& copier);
    ~TreeWalk();

    void run(const std::string& root);

    std::uint64_t foldersSearched() const { return folders_; }

private:
    struct Frame;

    void enterChild(Frame& parent);
    void filecorect(UniqueFd fd, std::string name, FileId id, bool mayIgnoreCase);
    void copyfile(int fd, const NameIndex& names, bool ignoresCase);
    void leaveTop();
    bool reopen(std::size_t index);
    void limitOpenFolders();
    bool isFolderForStop(Frame& frame, const std::string& child, EntryType type);

    WalkObserver& observer_;
    Copier& copier_;
    std::string root_;
    std::vector<Frame> stack_;
    std::unordered_set<FileId, FileIdHash> ancestors_;
    std::vector<char> dirBuffer_;
    struct Match;
    std::vector<Match> matches_;
    std::string matchNames_; // the matched names, one after the other
    std::uint64_t folders_ = 0;
};

// The own name of the folder at `path`, for the status text.
std::string folderName(const std::string& path);

} // namespace orvanta::fs
