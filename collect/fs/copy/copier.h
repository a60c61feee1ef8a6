#pragma once

#include "fs/account.h"
#include "fs/copy/claim_journal.h"
#include "fs/copy/copy_ahead.h"
#include "fs/copy/data_transfer.h"
#include "fs/descriptor_budget.h"
#include "fs/directory.h"
#include "fs/copy/durability.h"
#include "fs/copy/staging.h"
#include "fs/copy/stop_flags.h"
#include "fs/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvanta::fs {

// A hit as the copier rules on it: the item's own name (its bytes as
// listed), the typed names that reached it, and the other names under which
// a destination may hold it (the typed names and the other Unicode forms of
// them and of its own name). One typed name gives at most one copy, and a
// destination that holds the item under any of these names holds it already.
struct HitNames {
    HitNames(std::string_view item) : item(item) {}
    HitNames(const std::string& item) : item(item) {}
    HitNames(const char* item) : item(item) {}

    std::string_view item;
    std::vector<std::string_view> typed;
    const std::vector<std::string>* spellings = nullptr; // none: the item's own name alone
};

// Copies items into a destination folder so that no existing name is ever
// replaced and no name ever shows a partial copy. Files are staged and
// published in batches once the batch is durable; finish() publishes the
// rest, after which every copy is on stable storage. What was not copied, and
// why, is kept in the account.
class Copier final {
public:
    // `stop`: the job's Stop; `abandon`: quitting. Either abandons the copy in
    // progress within a fraction of a second, even in the middle of a large
    // file (nothing of it stays behind); copies finished before are still
    // published and flushed by finish().
    explicit Copier(const std::atomic<bool>* abandon = nullptr, const std::atomic<bool>* stop = nullptr);
    ~Copier(); // drops whatever is still staged: nothing partial stays behind
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    // Copies the item `name` of the open folder `srcDirFd` (links followed)
    // into the folder at `destPath`, unless that folder already holds the name.
    // Only regular files and folders are copied; anything else is never opened.
    // `shownPath`: the item's path below the source folder, for the account.
    // `folderDone`, if given, is called as soon as this copy no longer needs
    // `srcDirFd` (a file, once it is open; a folder, when the process is
    // short of descriptors), so that the folder may be closed meanwhile.
    // A FIFO, socket or device, and a link that points at nothing, are told
    // as not copied.
    void copyInto(int srcDirFd, const HitNames& hit, EntryType type, const std::string& destPath,
                  std::string_view shownPath, const std::function<void()>& folderDone = {});

    // Opens and claims the folder at `destPath` before any hit needs it: the
    // temporaries a killed run left there go even when this job copies nothing.
    void prepare(const std::string& destPath) { useDestination(destPath); }

    // For a hit of `name` (listed as `type`, at `shownPath`) to be copied
    // into the folder at `destPath`: whether the name is decided there
    // already (copied, staged or found there), in which case the hit is
    // passed over and told so; no request reaches the source or the destination.
    bool passOverDecided(const HitNames& hit, const std::string& destPath, std::string_view shownPath);

    // Publishes in its turn a hit staged ahead of the copier for `name`,
    // if it was staged for the folder now at `destPath`; false when it cannot
    // serve, and the hit is then to be copied the ordinary way.
    bool adopt(StagedHit&& staged, const HitNames& hit, const std::string& destPath, std::string_view shownPath);

    // Whether `name` is decided for the present destination.
    bool isDecided(std::string_view name) const { return decided_.count(std::string(name)) > 0; }

    // What was copied, passed over, already there, or not copied, as of now.
    const Account& account() const { return account_; }
    // The lock under which the copier and the walk write what the job did,
    // so that another thread may read it while the run is held up by a
    // request that does not return; none: only the run's thread reads it.
    // Set before the run.
    void shareAccount(std::mutex* lock) { accountLock_ = lock; }
    std::unique_lock<std::mutex> lockAccount() const
    {
        return accountLock_ ? std::unique_lock<std::mutex>(*accountLock_) : std::unique_lock<std::mutex>();
    }
    std::uint64_t copied() const { return account_.copied; }

    const StopFlags& stopFlags() const { return flags_; }

    // Who closes the temporaries staged ahead once they are published or
    // dropped (the threads that staged them); none: the copier itself.
    void setDropLater(std::function<void(std::vector<StagedHit>&&)> dropLater) { dropLater_ = std::move(dropLater); }

    // Publishes staged copies that have waited a while; cheap when none have.
    void publishIfStale();

    // Flushes and publishes everything staged and makes the names durable.
    void finish();

    // The job's descriptor budget, through which the copies open what they
    // open; none: they open directly.
    void useBudget(DescriptorBudget* budget) { budget_ = budget; }

    // A dry run: every hit is ruled on as a run in which every copy succeeds
    // would rule, and nothing is written anywhere: no temporary, no lock on
    // the destination, no clean-up (the temporaries a killed run left there
    // are only listed in the account). Set before the first copy.
    void setDryRun(bool dryRun)
    {
        dryRun_ = dryRun;
        account_.dryRun = dryRun;
    }
    bool dryRun() const { return dryRun_; }

    // Where the copies count their data and the items published, for a
    // progress display; none: not counted. Set before the first copy.
    void setMeter(CopyMeter* meter) { flags_.meter = meter; }

    // Whether the source the copies are read from lies on a share (set by
    // the walk for each run).
    void readFrom(ReadsFrom readsFrom) { readsFrom_ = readsFrom; }

    // How copies are made durable (by the destination's file system unless a test chooses).
    void setDurability(const Durability& durability)
    {
        durability_ = durability;
        durabilityChosen_ = true;
    }

private:
    struct Staged {
        std::shared_ptr<const StagingFolder> folder; // holds the folder of a temporary staged ahead
        StagedFile file;
        std::string name;
        std::string shown;
        bool flushed = false;          // the data are on stable storage already
        std::vector<std::string> keys; // the names it decides, its own first
    };
    using Clock = std::chrono::steady_clock;
    // How a name came to be decided in the present destination.
    struct Decision {
        bool byJob = false; // copied or staged by this job; else the destination held it
        std::string from;   // the deciding hit's path below the source folder
    };
    // A copy the job published, until its identity is looked up (only when
    // an item found in a destination may be one of the job's own).
    struct Made {
        FileId destination;
        std::string name;
        std::string from;
    };
    // A copy published under its name, until that name is durable.
    struct Unsynced {
        std::string name;
        std::string shown;
        std::vector<std::string> keys; // the names it decides
    };
    struct FileIdHash {
        std::size_t operator()(const FileId& id) const noexcept { return std::hash<ino_t>{}(id.ino) ^ (id.dev << 1); }
    };

    bool useDestination(const std::string& path);
    bool destinationStillThere() const;
    bool answersAgain(const std::string& path) const;
    void loseDestination();
    void notCopiedForDestination(std::string_view shown);
    void copyFile(UniqueFd src, struct stat st, const HitNames& hit, std::string_view shown);
    void fillName(UniqueFd src, const struct stat& st, const HitNames& hit, std::string_view shown);
    void publishFlushed(Staged staged);
    void namePublished(Unsynced unsynced);
    void syncPublishedNames();
    void copyFolder(int srcDirFd, UniqueFd src, const struct stat& st, const HitNames& hit, std::string_view shown,
                    const std::function<void()>& folderDone);
    const Decision* decisionFor(const HitNames& hit) const;
    bool passedOverDecided(const HitNames& hit, std::string_view shown);
    bool standsInDestination(const HitNames& hit, std::string_view shown);
    bool isCopiable(int srcDirFd, const std::string& name, EntryType type, std::string_view shown);
    Outcome destinationOutside(const FileId& folder) const;
    bool mayCopyFolder(const struct stat& st, std::string_view shown);
    void decideAsCopied(int srcDirFd, UniqueFd src, const struct stat& st, const HitNames& hit,
                        const std::vector<std::string>& keys, std::string_view shown);
    void noteLeftovers();
    void publishStaged();
    void keepStaged(Staged staged, std::uint64_t bytes);
    void notCopied(std::string_view shown, Reason reason, Side side = Side::Source);
    void notCopied(std::string_view shown, const Failure& failure);
    void notCopiedOnDestination(std::string_view shown, int error);
    // A failure of the destination's, told as such (see notCopiedOnDestination(int)).
    void notCopiedOnDestination(std::string_view shown, const Failure& failure);
    void decideByJob(const std::vector<std::string>& keys, std::string_view from);
    void undecide(const std::vector<std::string>& keys);
    void passOver(const Decision& decision, std::string_view shown);
    void foundInDestination(const std::vector<std::string>& keys, const FileId* item, std::string_view shown);
    void lookUpInDestination(const std::vector<std::string>& keys, std::string_view shown);
    void made(const std::string& name, std::string_view from);
    void published(const std::string& name, std::string_view from);
    const std::string* madeByJob(const FileId& item);
    // Opens with `open` through the budget; where the process stays short
    // of descriptors, the copies staged so far are published, which frees
    // theirs, and it tries again. Never used on the way to publishing.
    template <typename Open> auto withDescriptorsFreed(Open open)
    {
        return openCounted(
            budget_, open, [this] { return flags_.raised(); }, [this] { return publishToFreeDescriptors(); });
    }
    bool publishToFreeDescriptors();

    DescriptorBudget* budget_ = nullptr;
    std::function<void(std::vector<StagedHit>&&)> dropLater_;
    StopFlags flags_;
    Durability durability_;
    bool durabilityChosen_ = false;
    std::size_t stagedLimit_;
    std::string destPath_;
    UniqueFd dest_;
    FileId destId_;
    PublishWays ways_;                             // what the destination's file system has not refused
    WritesTo writesTo_ = WritesTo::LocalVolume;    // the destination's
    ReadsFrom readsFrom_ = ReadsFrom::LocalVolume; // the source's, as the walk says
    Clock::time_point nextCheck_{};                // when the destination's path is looked at again
    Failure destFailure_;                          // why the destination could not be opened
    bool destLost_ = false;                        // its share stopped answering: nothing is tried there
    Clock::time_point nextLostLook_{};             // when a lost destination is asked again
    std::vector<Staged> staged_;
    std::vector<Unsynced> unsynced_; // published, their names not yet durable
    ClaimJournal journal_;           // the names being filled in the present destination
    // Names copied, staged or found in the destination: the items' own and
    // the typed names that reached them.
    std::unordered_map<std::string, Decision> decided_;
    std::vector<Made> made_; // published copies whose identity is not looked up yet
    std::unordered_map<FileId, std::string, FileIdHash> madeIds_; // published copies: where they came from
    std::uint64_t stagedBytes_ = 0;
    Clock::time_point oldestStaged_{};
    Account account_; // written by the run's thread under accountLock_, if any
    std::mutex* accountLock_ = nullptr;
    bool dryRun_ = false;
};

} // namespace orvanta::fs
