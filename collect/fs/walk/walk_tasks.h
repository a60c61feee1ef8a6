#pragma once

#include "directory.h"
#include "unique_fd.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::fs {

// A part of the tree for one walker: the whole tree, or a sub-folder split
// off the part another walker has not reached yet.
struct Subtree {
    UniqueFd parent;          // the folder holding it; invalid for the whole tree
    std::string name;         // its name in parent, or the whole tree's path
    EntryType type = EntryType::Directory;
    FileId listedId;          // parent's device and the inode its listing gives
    bool mayIgnoreCase = true;
    std::vector<FileId> ancestors; // the folders above it on the current path
};

// The matches of one folder, in the order of the list of names.
struct FoundItems {
    struct Item {
        std::string name;
        EntryType type;
    };
    UniqueFd folder;       // a descriptor of its own for the folder
    int borrowedFd = -1;   // or the walker's, when no descriptor was left
    std::vector<Item> items;

    int fd() const { return folder ? folder.get() : borrowedFd; }
};

// Shares a walk among walkers and hands their matches to the copying walker
// (walker 0) in the order of a walk by one thread: each split-off part lies
// right after the part it was taken from, so the parts form one ordered list
// whose head is always the next to copy.
class WalkTasks {
public:
    using CopyFn = std::function<void(const FoundItems&)>;

    WalkTasks(std::size_t walkers, CopyFn copy);
    ~WalkTasks();

    // Walker 0 starts with the whole tree.
    void startWhole();

    // A walker reports the matches of the open folder `folderFd`. Walker 0
    // copies what is due; any walker may wait here while too much is pending.
    void found(std::size_t walker, int folderFd, FoundItems items);
    // Walker 0 calls this after every folder: copies what other walkers found.
    void copyDue();

    // The walker passed over a folder because of a stop. What later parts
    // found is then never copied: the copies stay a beginning of the walk,
    // so that no later item takes a name before the one a full walk copies.
    void passedOverForStop(std::size_t walker);

    // Whether an idle walker waits for a part of this walker's subtree; cheap.
    bool splitWanted(std::size_t walker) const { return splitWanted_[walker].load(std::memory_order_relaxed); }
    // Gives `cut()`'s part, if any, to a waiting walker.
    void offerSplit(std::size_t walker, const std::function<std::optional<Subtree>()>& cut);

    // The walker's part is done; waits for another part. Nothing when the
    // whole tree is done, and then (for walker 0) every match is copied.
    std::optional<Subtree> next(std::size_t walker, const std::function<bool()>& stopped);

private:
    struct Task {
        std::deque<FoundItems> found;
        std::size_t reported = 0;
        std::size_t copied = 0;
        bool done = false;
        bool passedOver = false;
    };
    using TaskRef = std::list<Task>::iterator;
    struct WalkerState {
        TaskRef task;
        bool busy = false;
        bool waiting = false;
        std::optional<Subtree> inbox;
    };

    void copyDueLocked(std::unique_lock<std::mutex>& lock);
    bool allIdle() const;
    void askForSplit(std::size_t thief);

    CopyFn copy_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Task> order_;
    std::vector<WalkerState> walkers_;
    std::unique_ptr<std::atomic<bool>[]> splitWanted_;
    std::atomic<bool> dueForCopy_{false};
    std::size_t pending_ = 0; // folders found but not yet copied
    bool dropRest_ = false;   // a part before passed over folders for a stop
};

} // namespace orvanta::fs
