#pragma once

#include "fs/descriptor_budget.h"
#include "fs/directory.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::fs {

struct HitStage;

// One folder of the tree as the walk knows it: first only its name in its
// parent's listing; once read, its identity, its matches and its sub-folders.
struct Folder {
    enum class State : std::uint8_t {
        Unread,
        Reading,
        Read,      // listed: found and subfolders hold its contents
        NotFolder, // a link to something else, or no folder any more
        Vanished,  // gone since its parent was listed
        Cycle,     // the very folder of an ancestor (through a link)
        Failed,    // could not be opened or listed: error says why
    };

    // An item that one or more typed names reached: verbatim, in another
    // Unicode form or, where the folder resolves it so, in another case.
    struct Match {
        std::string name; // the item's own name, its bytes as listed
        EntryType type;
        std::size_t position;                   // in the pass's list of names: the first typed name that reached it
        std::shared_ptr<HitStage> stage;        // its copy made ahead of the copier (CopyAhead), if offered
        std::vector<std::size_t> alsoReachedBy; // the other typed names that reached it, in list order
        // Other names a destination may hold it under: the typed names that
        // reached it and the other Unicode forms of them and of its own name.
        // Empty for the usual hit, an ASCII name typed as it is listed.
        std::vector<std::string> spellings;
    };

    // A folder's sub-folders, made together in one block: one allocation for
    // all of them, and next to each other in the order they are walked.
    class Subfolders {
    public:
        Subfolders() = default;
        Subfolders(Subfolders&& other) noexcept
            : block_(std::move(other.block_)), count_(std::exchange(other.count_, 0))
        {
        }
        Subfolders& operator=(Subfolders&& other) noexcept
        {
            block_ = std::move(other.block_);
            count_ = std::exchange(other.count_, 0);
            return *this;
        }

        void make(std::size_t count)
        {
            block_ = count > 0 ? std::make_unique<Folder[]>(count) : nullptr;
            count_ = count;
        }
        void clear()
        {
            block_.reset();
            count_ = 0;
        }
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        Folder& operator[](std::size_t i) const { return block_[i]; }
        Folder* begin() const { return block_.get(); }
        Folder* end() const { return block_.get() + count_; }

    private:
        std::unique_ptr<Folder[]> block_;
        std::size_t count_ = 0;
    };

    Folder* parent = nullptr;
    std::string name; // its name in the parent; the whole path for the root
    EntryType listedType = EntryType::Directory;
    std::uint32_t depth = 0;
    std::uint32_t position = 0; // among the parent's sub-folders, in name order

    // Written by the one thread that reads the folder, before the state
    // becomes final; read by others only after that.
    std::atomic<State> state{State::Unread};
    int error = 0;
    FileId id;
    bool identified = false;
    std::vector<Match> found; // in the order of the list of names
    Subfolders subfolders;    // in byte order of their names

    // Kept by FolderDescriptors under the budget's lock (set by the reader
    // before its sub-folders are known to anyone else).
    std::uint32_t unopened = 0; // sub-folders not yet opened by a reader
    // Its descriptor: while no thread uses it (no pins), kept for later in
    // the budget, which may close it.
    DescriptorBudget::Kept descriptor;
    unsigned pins = 0;
    bool retired = false; // closed as soon as it is unpinned

    // Kept by WalkPool under its lock: taken for reading and not yet
    // consumed (once the folder is finished, only the copying thread clears
    // it, and then without the lock); and whether the walk passed over its
    // subtree, which then is never read (set by the copying thread, which
    // alone reads it without the lock).
    bool counted = false;
    bool dropped = false;

    bool finished() const
    {
        const State s = state.load(std::memory_order_acquire);
        return s != State::Unread && s != State::Reading;
    }
};

// Whether a comes before b in the order of a walk by one thread (depth-first,
// pre-order, sub-folders in name order).
bool walksBefore(const Folder* a, const Folder* b);

// Whether f is `top` or lies below it.
bool isWithin(const Folder* f, const Folder* top);

// The folder's path below the root ("" for the root), for reports.
std::string pathBelowRoot(const Folder* f);
// The folder's whole path, the root's included.
std::string fullPath(const Folder* f);

struct WalkOrder {
    bool operator()(const Folder* a, const Folder* b) const { return walksBefore(a, b); }
};

} // namespace orvanta::fs
