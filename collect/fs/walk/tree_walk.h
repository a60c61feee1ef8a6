#pragma once

#include "copier.h"
#include "directory.h"
#include "name_index.h"
#include "walk_tasks.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvanta::fs {

// What the walk asks of the job it works for. With more than one walker,
// every call but destination() may come from any walker's thread at once.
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
// their names (see FolderWalker). With more than one walker, the others read
// parts of the tree the first has not reached yet, while every copy is still
// made on the calling thread in the order of a walk by one thread.
class TreeWalk {
public:
    TreeWalk(WalkObserver& observer, Copier& copier, unsigned walkers = 1);
    ~TreeWalk();

    void run(const std::string& root);

    std::uint64_t foldersSearched() const { return folders_; }

private:
    void copy(const FoundItems& found);

    WalkObserver& observer_;
    Copier& copier_;
    unsigned walkers_;
    std::uint64_t folders_ = 0;
};

// The own name of the folder at `path`, for the status text.
std::string folderName(const std::string& path);

} // namespace orvanta::fs
