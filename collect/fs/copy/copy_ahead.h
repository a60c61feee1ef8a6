#pragma once

#include "fs/copy/data_transfer.h"
#include "fs/copy/staging.h"
#include "fs/copy/stop_flags.h"
#include "fs/directory.h"
#include "fs/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvanta::fs {

// A destination folder as the copies made ahead hold it open.
struct StagingFolder {
    std::string path;
    UniqueFd fd;
    FileId id;
    bool flushEach = false; // a whole-volume flush does not reach its server
    // Only a name made with O_EXCL refuses an existing one there, so that
    // the copier writes each file it copies straight under its name: a copy
    // made ahead would cost more requests and save none, unless reading the
    // source waits for round trips too (Limits::stageWhereCopierFills).
    bool copierFills = false;
    // On a share, the names the destination held when it was opened: only
    // a hit of one of them is looked up in the destination, whose lookups
    // would hold up the publishing (see hidden). A name that came
    // since is found taken when the copy is published.
    std::optional<std::unordered_set<std::string>> listed;
    // On a share, hidden folders of the destination that the temporaries are
    // made in, a few slots of them: making a file waits on the server's
    // client for the lock of its folder, which publishing holds for the
    // destination, one copy after another. Each is made by the first stage
    // of its slot; under the pool's lock.
    struct Hidden {
        std::string name;
        UniqueFd fd;
        bool claimed = false; // being made, or made, or its making failed
    };
    static constexpr std::size_t hiddenFolders = 8;
    mutable std::vector<Hidden> hidden;

    StagingFolder() = default;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder(); // removes the hidden folders, emptied by then
};

// One hit of a listed name, made ready ahead of the copier.
struct StagedHit {
    enum class Kind : std::uint8_t {
        Staged,        // the file's data and metadata stand in a hidden temporary in `folder`
        InDestination, // `folder` already held the name when it was looked at
    };
    Kind kind = Kind::Staged;
    std::shared_ptr<const StagingFolder> folder; // holds the temporary's folder open
    std::optional<StagedFile> file;
    bool flushed = false;    // the temporary's data are on stable storage
    std::uint64_t bytes = 0; // of the file staged
    FileId standing;         // InDestination: the item that held the name
};

// A hit offered to be copied ahead: what the worker that stages it needs,
// in copies of its own (the walk's folders may be gone by the time it runs),
// and what the staging came to. It travels with the hit (its Match) and
// with the task of the walk's pool that stages it.
//
// state and discarded are written and read under the pool's lock; result
// and bytes by the worker that stages it, before it marks it Done under the
// lock, and by the copier after that; the rest is written once, before the
// stage is shared, and the folder's descriptor is let go under the lock.
struct HitStage {
    enum class State : std::uint8_t {
        Queued,    // offered, not begun
        Staging,   // a worker stages it
        Done,      // staged or not: result says which
        Withdrawn, // never staged: the copier ruled on it, or a shortage of descriptors took its folder
    };
    State state = State::Queued;
    bool discarded = false; // lost while being staged: its result goes as soon as it is done
    std::optional<StagedHit> result;
    std::uint64_t bytes = 0; // of the result, counted against the bound on bytes staged

    std::size_t match = 0;  // its place among its folder's matches, for the walk order
    UniqueFd folder;        // the hit's folder, until the item is open, or
    std::string folderPath; // where it is opened again,
    FileId folderId;        // and what it must still be
    std::string name;
    std::vector<std::string> spellings;
    EntryType type = EntryType::Unknown;
};

// The copies made ahead of the copier, which follows the walk order: a
// worker of the walk's pool looks the hit's item up, opens it and reads its
// data into a hidden temporary in the destination (flushing it where the
// destination's file system is flushed item by item), so that only the
// ruling and the publishing wait for the copier. A staged hit is only a
// candidate: the copier takes it when its turn comes and rules on it; hits
// that lose are discarded unread or dropped with their temporaries.
//
// Anything that cannot be staged (a folder, an item that is no regular file,
// a failure, a stop, no descriptor) comes back as nothing, and the copier
// copies that hit itself, the ordinary way: what it reports and what it
// copies never depend on this.
//
// No threads and no lock of its own: the methods ending in Locked are called
// with the walk pool's lock held, by the worker that read the hit's folder
// (offerLocked), the workers (beginLocked, doneLocked, trash), or the copier
// (takeLocked, discardLocked, decidedLocked, useDestinationLocked). stage()
// runs without it.
class CopyAhead {
public:
    struct Limits {
        unsigned threads = 32;              // copies made ahead at once
        std::size_t pending = 64;           // offered with the folder's descriptor and not yet begun
        std::size_t offered = 4096;         // offered in all and not yet ruled on by the copier
        std::uint64_t bytes = 512ull << 20; // staged and not yet taken
        bool stageWhereCopierFills = false; // the source is a share: see StagingFolder::copierFills
        ReadsFrom readsFrom = ReadsFrom::LocalVolume;
    };

    CopyAhead(Limits limits, StopFlags flags) : limits_(limits), flags_(flags) {}

    const StopFlags& flags() const { return flags_; }
    const Limits& limits() const { return limits_; }

    // The folder of a hit, as the worker that listed it has it.
    struct HitFolder {
        int fd; // open while the worker lists it
        const FileId& id;
        std::function<std::string()> path; // asked only when the folder is not kept open for the hit
    };

    // Offers the hit `name` (the folder's match number `match`) for staging.
    // The folder's descriptor is kept for it (a copy of it) while the bound
    // allows; beyond, the folder is opened again by its path and known by
    // its identity. Nothing when it is not offered: not a kind that is
    // staged, its name decided or offered already, a bound reached.
    // `spellings`: other names under which the destination may hold the hit.
    std::shared_ptr<HitStage> offerLocked(const HitFolder& folder, std::size_t match, std::string_view name,
                                          EntryType type, const std::vector<std::string>& spellings = {});

    // Whether a worker may begin a stage now: the destination is open or
    // nobody is opening it, and the bounds on copies at once and bytes allow.
    bool mayBeginLocked() const;

    // Where no stage has opened the job's destination yet, its path, for
    // the worker about to begin one to open (openDestination(), without the
    // lock) and hand in (openedLocked()); no stage begins meanwhile.
    std::string destinationToOpenLocked();
    static std::shared_ptr<const StagingFolder> openDestination(const std::string& path, const StopFlags& flags);
    void openedLocked(const std::string& path, std::shared_ptr<const StagingFolder> opened);

    // What a worker needs to stage `stage` (Queued), which is Staging from now on.
    struct Begun {
        std::shared_ptr<const StagingFolder> destination; // none: it could not be opened, nothing is staged
        int temporaries = -1;                             // the folder its temporary goes to
        bool makeHidden = false;                          // the first of its slot: it makes the slot's hidden folder
        std::size_t slot = 0;
        StagingFolder::Hidden made; // what makeHidden made
    };
    Begun beginLocked(HitStage& stage);

    // Stages the hit as `begun` says; without the pool's lock.
    void stage(HitStage& stage, Begun& begun) const;

    // The stage is finished (stage() ran); false when it was discarded
    // meanwhile and its result went to the trash.
    bool doneLocked(HitStage& stage, Begun& begun);

    // For the copier: what the stage came to once it is Done (nothing when
    // it was withdrawn: the copier copies the hit the ordinary way). The
    // copier runs a queued stage itself and waits for one being staged first.
    std::optional<StagedHit> takeLocked(HitStage& stage);

    // For the copier: the hit lost; its temporary goes.
    void discardLocked(HitStage& stage);

    // For the copier: temporaries it is done with, closed (and removed where
    // unpublished) by the workers.
    void dropLaterLocked(std::vector<StagedHit>&& hits);

    // Hits whose temporaries are to be dropped, for a worker: one of them
    // when hasTrashLocked().
    bool hasTrashLocked() const { return !trash_.empty(); }
    StagedHit trashLocked();

    // For the copier: `name` is decided for the present destination; no
    // further hit of it is staged.
    void decidedLocked(std::string_view name);

    // For the copier: the destination as the job now has it. Stages begun
    // from now on go there; a change forgets which names were decided.
    void useDestinationLocked(const std::string& path);

    // The job's end: every stage not yet begun is withdrawn; the workers drop
    // what is left. The destination's folder is handed to the caller, so that
    // its hidden folders go when the caller lets go of it.
    std::shared_ptr<const StagingFolder> endLocked();

    // Stages in flight: begun and not yet done.
    unsigned inFlightLocked() const { return inFlight_; }

private:
    enum class NameState : std::uint8_t { Offered, Decided };

    std::optional<StagedHit> stageOne(HitStage& stage, int temporaries, const StagingFolder& destination) const;
    void withdrawLocked(HitStage& stage);
    void forgetLocked(HitStage& stage);

    const Limits limits_;
    const StopFlags flags_;

    // All below under the pool's lock.
    // The names the copies ahead know of in the present destination: offered
    // (a stage the copier has not ruled on yet: a second hit of the name is
    // not staged) or decided by the copier (none is).
    std::unordered_map<std::string, NameState> names_;
    std::vector<std::shared_ptr<HitStage>> keptFolders_; // queued with their folder's descriptor, the oldest first
    std::vector<StagedHit> trash_;                       // hits that lost, for a worker to drop
    std::string destination_;                            // the copier's, as it last said
    std::shared_ptr<const StagingFolder> folder_;        // destination_ opened
    std::uint64_t stagedBytes_ = 0;                      // done and not yet taken
    std::size_t offered_ = 0;                            // not yet ruled on
    std::size_t nextSlot_ = 0;
    unsigned inFlight_ = 0;
    bool opening_ = false; // a worker opens destination_; no stage begins meanwhile
};

} // namespace orvanta::fs
