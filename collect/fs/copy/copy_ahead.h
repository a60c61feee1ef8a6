#pragma once

#include "fs/descriptor_budget.h"
#include "fs/copy/staging.h"
#include "fs/copy/stop_flags.h"
#include "fs/directory.h"
#include "fs/unique_fd.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvanta::fs {

// A destination folder as the threads that copy ahead hold it open.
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
    // would hold up the publishing (see temporariesFd()). A name that came
    // since is found taken when the copy is published.
    std::optional<std::unordered_set<std::string>> listed;

    // The folder a staging thread makes its temporaries in. On a share, a
    // hidden folder of the thread's slot in the destination: making a file
    // waits on the server's client for the lock of its folder, which
    // publishing holds for the destination, one copy after another. Elsewhere
    // (or where such a folder cannot be made) the destination itself.
    int temporariesFd() const;

    StagingFolder() = default;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder(); // removes the hidden folders, emptied by then

private:
    struct Hidden {
        std::string name;
        UniqueFd fd;
    };
    static constexpr unsigned hiddenFolders = 8;
    mutable std::mutex mutex_;
    mutable std::vector<Hidden> hidden_; // by slot; written under mutex_ by staging threads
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

// Threads that make copies of hits ahead of the copier, which follows the
// walk order: they look the hit's item up, open it and read its data into a
// hidden temporary in the destination (flushing it where the destination's
// file system is flushed item by item), so that only the ruling and the
// publishing wait for the copier. A staged hit is only a candidate: the
// copier takes it (take) when its turn comes and rules on it; hits that lose
// are discarded unread or dropped with their temporaries.
//
// Anything that cannot be staged (a folder, an item that is no regular file,
// a failure, a stop, no descriptor) comes back as nothing, and the copier
// copies that hit itself, the ordinary way: what it reports and what it
// copies never depend on this.
//
// Threads: offer() is called by the walkers, take(), discard(), decided()
// and useDestination() by the copier alone; the staging threads are private.
// Everything below mutex_ is shared between them.
class CopyAhead final : public DescriptorKeeper {
public:
    struct Limits {
        unsigned threads = 32;
        std::size_t pending = 64;           // offered with the folder's descriptor and not yet begun
        std::size_t tickets = 4096;         // offered in all and neither taken nor discarded
        std::uint64_t bytes = 512ull << 20; // staged and not yet taken
        bool stageWhereCopierFills = false; // the source is a share: see StagingFolder::copierFills
    };

    CopyAhead(Limits limits, StopFlags flags);
    ~CopyAhead(); // quits (if not yet) and waits until every temporary not taken is removed

    // Abandons what is in flight; the staging threads go on to remove every
    // temporary not taken, and end. Nothing may be offered any more.
    void quit();
    CopyAhead(const CopyAhead&) = delete;
    CopyAhead& operator=(const CopyAhead&) = delete;

    // The folder of a hit, as a walker has it.
    struct HitFolder {
        int fd; // open while the walker lists it
        const FileId& id;
        std::function<std::string()> path; // asked only when the folder is not kept open for the hit
    };

    // For a walker that has just listed a folder: offers the hit `name` of
    // the folder for staging. The folder's descriptor is kept for it (a copy
    // of it) while the bound allows; beyond, the folder is opened again by
    // its path and known by its identity. Returns the hit's ticket, or 0 when
    // it is not offered (the name is decided or has a candidate already, the
    // bounds are reached).
    // `spellings`: other names under which the destination may hold the hit.
    std::uint64_t offer(const HitFolder& folder, std::string_view name, EntryType type,
                        const std::vector<std::string>& spellings = {});

    // For the copier: what staging the ticket came to, after waiting for it
    // (a ticket not yet begun is begun next); nothing when it was not staged.
    std::optional<StagedHit> take(std::uint64_t ticket);

    // For the copier: the ticket's hit lost; its temporary goes.
    void discard(std::uint64_t ticket);

    // For the copier: temporaries it is done with, closed (and removed where
    // unpublished) by the staging threads.
    void dropLater(std::vector<StagedHit>&& hits);

    // For the copier: `name` is decided for the present destination; no
    // further hit of it is staged.
    void decided(std::string_view name);

    // Withdraws a ticket not yet begun, closing the folder it holds, for
    // someone out of descriptors; false when none is queued.
    bool closeOneKept() override;

    // For the copier: the destination as the job now has it. Stagings begun
    // from now on go there; a change forgets which names were decided.
    void useDestination(const std::string& path);

private:
    enum class TicketState : std::uint8_t { Queued, Staging, Done };

    struct Ticket {
        TicketState state = TicketState::Queued;
        UniqueFd folder;        // the hit's folder, until the item is open, or
        std::string folderPath; // where it is opened again,
        FileId folderId;        // and what it must still be
        std::string name;
        std::vector<std::string> spellings;
        EntryType type = EntryType::Unknown;
        bool discarded = false; // lost while being staged: dropped when done
        std::optional<StagedHit> hit;
        std::uint64_t bytes = 0;
    };
    using Tickets = std::unordered_map<std::uint64_t, Ticket>;

    void stage();
    std::shared_ptr<const StagingFolder> openedDestination(std::unique_lock<std::mutex>& lock);
    void stageTicket(std::unique_lock<std::mutex>& lock, std::uint64_t id, Ticket& t);
    std::optional<StagedHit> stageOne(Ticket& t, const std::shared_ptr<const StagingFolder>& destination,
                                      std::uint64_t& bytes);
    void dropLeftTickets(std::unique_lock<std::mutex>& lock);
    void forgetLocked(Tickets::iterator it);
    bool hasWorkLocked() const;

    const Limits limits_;
    const StopFlags flags_;

    // Lock order: mutex_ alone; nothing is called with it held that takes another.
    std::mutex mutex_;
    std::condition_variable work_;                // staging threads: a ticket queued, room made, or quitting
    std::condition_variable done_;                // the copier: a ticket it waits for is done
    Tickets tickets_;                             // written by all three under mutex_
    std::deque<std::uint64_t> queue_;             // tickets queued, the oldest first
    std::vector<StagedHit> trash_;                // hits that lost, for a staging thread to drop
    std::unordered_set<std::string> candidates_;  // names with a ticket
    std::unordered_set<std::string> decided_;     // names the copier decided for destination_
    std::string destination_;                     // the copier's, as it last said
    std::shared_ptr<const StagingFolder> folder_; // destination_ opened, by the staging threads
    std::uint64_t nextTicket_ = 1;
    std::uint64_t urgent_ = 0; // the ticket the copier waits for, begun whatever the bound
    std::uint64_t stagedBytes_ = 0;
    std::size_t foldersKept_ = 0; // tickets queued holding their folder's descriptor
    bool quit_ = false;
    bool opening_ = false; // a staging thread opens destination_; the others wait for folder_

    void startThreads();
    std::once_flag started_;
    std::vector<std::thread> threads_; // written once, under started_, by the first offer()
};

} // namespace orvanta::fs
