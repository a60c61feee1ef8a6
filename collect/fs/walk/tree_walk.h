#pragma once

#include "fs/account.h"
#include "fs/walk/folder.h"
#include "fs/walk/walk_observer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvanta::fs {

class Copier;
class CopyAhead;
class DescriptorBudget;
class FolderDescriptors;
class WalkPool;

// Walks a folder tree depth-first, pre-order: in each folder it copies the
// listed names the folder holds (copyfile), then enters its sub-folders in
// byte order of their names (filecorect). Walker threads read folders ahead;
// the thread that calls run() takes them strictly in walk order, makes every
// copy and tells the observer, so what the observer sees, which copy of a
// repeated name remains and where a stop cuts the walk are those of a walk by
// one thread. Links are followed; a folder already on the current path is not
// entered again. No recursion: any depth works with bounded descriptors.
//
// Threads and locks of a run. The thread that calls run() is the copier; the
// workers of the walk's pool (WalkPool) read folders and stage hits. Each
// lock guards the state of its own class, and a thread holding one takes
// only those after it in this order, never one before:
//   1. WalkPool's mutex (tasks given away, idle workers, the read-ahead,
//      the copier's wait, the subtrees passed over, the state of the copies
//      made ahead)
//   2. DescriptorBudget's lock (the count of descriptors, and the books of
//      the walk's open folders, FolderDescriptors)
// The pool holds 1 and takes 2 only to read the budget's limit when it adds
// workers; nothing else holds two at once. The budget itself closes one of
// the folders kept open for later when a descriptor is wanted, and calls
// nobody back; the copier, short of descriptors once an open of its own
// failed, publishes the copies it holds staged, never from inside the
// budget.
class TreeWalk {
public:
    // Where the copies of hits are made ready ahead of the copier, by the
    // pool's workers: where the source or the destination is a share (each
    // request waits for a round trip), always, or never.
    enum class Staging : std::uint8_t { OnShares, Always, Never };

    // walkers: how many threads serve the walk, the copying thread included
    // (1: it alone); 0 chooses by how fast the file system answers (about
    // the cores on a local disk, tens on a share).
    TreeWalk(WalkObserver& observer, Copier& copier, unsigned walkers = 1, Staging staging = Staging::OnShares);
    ~TreeWalk(); // waits until the temporaries of copies made ahead and not taken are gone

    // Walks the tree at `root`. The copies made ahead that no hit took are
    // removed from the destination before it returns, unless the caller
    // takes that over (leaveRemovalToCaller()).
    void run(const std::string& root);

    // From now on run() returns while the copies made ahead that no hit
    // took are still being removed (on a share, after a stop, a while that
    // the end of a job need not wait for); takeCopiesAhead() hands them over
    // with the pool whose workers remove them, and destroying that, or the
    // walk, waits until they are gone.
    void leaveRemovalToCaller() { removalLeftToCaller_ = true; }

    // The most folders the walkers read ahead of the copying thread; 0
    // leaves the pool's own bound (thousands). Set before run().
    void boundReadAhead(std::size_t folders) { readAheadBound_ = folders; }
    std::unique_ptr<WalkPool> takeCopiesAhead();

    std::uint64_t foldersSearched() const { return folders_; }
    // Whether the last run reached the end of the tree without a stop.
    bool completed() const { return completed_; }
    // Whether the last run ended because the source's share stopped
    // answering (its top folder no longer answers either).
    bool sourceLost() const { return sourceLost_.load(); }
    // The run's names (as bytes, in the list's order) that reached no item,
    // verbatim or spelled otherwise.
    std::vector<std::string> namesNotFound() const;
    // Items of the last run reached by typed names spelled otherwise than
    // the item (another case or Unicode form), in walk order.
    std::vector<Variants> variantsReached() const { return variants_; }
    // Folders that could not be searched, and items that never reached the copier.
    const std::vector<Problem>& foldersNotSearched() const { return notSearched_; }
    const std::vector<Problem>& itemsNotCopied() const { return notCopied_; }
    unsigned walkersUsed() const { return walkersUsed_; }
    // Hits of the last run whose copy, staged ahead, the copier took.
    std::uint64_t hitsStagedAhead() const { return stagedAhead_; }

private:
    struct Frame {
        Folder* folder;
        std::size_t next = 0;
    };

    void walkFrom(Folder& root);
    std::unique_ptr<CopyAhead> copyAhead(std::size_t descriptors);
    void copyMatch(Folder& f, Folder::Match& match, const std::string& shown);
    bool filecorect(Folder& f);
    void copyfile(Folder& f);
    void noteReached(const Folder::Match& match, const std::string& shown);
    bool stillWanted(const Folder::Match& match, const NameIndex* current) const;
    bool isFolderForStop(Folder& f);
    void noteUnsearched(const Folder& f);
    void checkSourceAnswers(int error);
    void lookForSourceMount();
    void loseSource();
    bool endsHere();
    void leave(Folder& f);
    void discard(Folder::Subfolders subfolders);
    void buryDropped();

    WalkObserver& observer_;
    Copier& copier_;
    const unsigned walkers_;
    const Staging staging_;
    std::shared_ptr<const NameIndex> names_;   // the run's list, as it stood at its start
    std::unique_ptr<DescriptorBudget> budget_; // the run's descriptors, the walk's and the copy's
    std::unique_ptr<FolderDescriptors> descriptors_;
    std::unique_ptr<WalkPool> pool_;
    bool copiesAhead_ = false; // the pool makes copies ahead this run
    bool walking_ = false;     // the pool's workers may still hold folders of the walk
    std::vector<Frame> stack_;
    std::vector<Folder::Subfolders> dropped_;    // passed over, freed once the walkers are gone
    std::vector<Folder::Subfolders> discarding_; // discard's own, kept between calls
    // What the run did, for the account: written by the copying thread
    // under the copier's account lock (Copier::lockAccount), and with names_
    // and completed_ read under it by a thread that ends the job while a
    // request holds the run up.
    std::unordered_set<std::string> found_; // typed names that reached an item
    std::vector<Variants> variants_;
    std::vector<Problem> notSearched_;
    std::vector<Problem> notCopied_;
    std::uint64_t folders_ = 0;
    std::uint64_t stagedAhead_ = 0;
    bool completed_ = false;
    bool stopped_ = false;  // a stop passed over a folder or cut a copy loop
    Folder* top_ = nullptr; // the source folder, asked whether the share still answers
    bool sourceOnShare_ = false;
    // When the source's share is looked for among the mounts again: one
    // unmounted lazily still answers through the folders the walk holds open.
    std::chrono::steady_clock::time_point nextMountLook_{};
    bool removalLeftToCaller_ = false;
    // Set by the copying thread once the source's share stopped answering,
    // read by the workers (through their stop) to read no further.
    std::atomic<bool> sourceLost_{false};
    unsigned walkersUsed_ = 0;
    std::size_t readAheadBound_ = 0;
};

// The own name of the folder at `path`, for the status text.
std::string folderName(const std::string& path);

} // namespace orvanta::fs
