#include "fs/walk/tree_walk.h"

#include "fs/copy/copier.h"
#include "fs/copy/copy_ahead.h"
#include "fs/descriptor_budget.h"
#include "fs/descriptor_limits.h"
#include "fs/name_forms.h"
#include "fs/walk/folder.h"
#include "fs/walk/folder_descriptors.h"
#include "fs/walk/walk_pool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace orvanta::fs {

namespace {

// How often a walk of a share looks whether the share is still mounted.
constexpr std::chrono::milliseconds mountLookPeriod{500};

} // namespace

TreeWalk::TreeWalk(WalkObserver& observer, Copier& copier, unsigned walkers, Staging staging)
    : observer_(observer), copier_(copier), walkers_(walkers), staging_(staging)
{
}

TreeWalk::~TreeWalk() = default;

std::string folderName(const std::string& path)
{
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path.empty() ? path : "/";
    std::size_t start = path.find_last_of('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

void TreeWalk::run(const std::string& root)
{
    folders_ = 0;
    stagedAhead_ = 0;
    stopped_ = false;
    sourceLost_ = false;
    std::shared_ptr<const NameIndex> names = observer_.names();
    {
        const auto held = copier_.lockAccount();
        completed_ = false;
        found_.clear();
        variants_.clear();
        notSearched_.clear();
        notCopied_.clear();
        names_ = names ? std::move(names) : std::make_shared<NameIndex>();
    }

    auto top = std::make_unique<Folder>();
    top->name = root;
    if (root.empty()) {
        const auto held = copier_.lockAccount();
        notSearched_.push_back({"", Reason::SourceGone});
        return;
    }
    const DescriptorLimits limits = descriptorLimits(); // lists the process's descriptors: once a run
    budget_ = std::make_unique<DescriptorBudget>(limits.walk);
    descriptors_ = std::make_unique<FolderDescriptors>(*budget_);
    sourceOnShare_ = isNetworkFileSystem(root); // asks the share's client: once a run
    nextMountLook_ = {};
    std::unique_ptr<CopyAhead> ahead = copyAhead(limits.ahead);
    copiesAhead_ = ahead != nullptr;
    WalkPool::Settings settings;
    settings.walkers = walkers_;
    settings.fastWalkers = std::max(1u, std::thread::hardware_concurrency());
    if (readAheadBound_ != 0)
        settings.folderLimit = readAheadBound_;
    prepareNameForms();
    top_ = top.get();
    pool_ = std::make_unique<WalkPool>(
        *descriptors_, *names_, [this] { return observer_.stopRequested() || sourceLost_.load(); }, settings,
        std::move(ahead));
    pool_->start(*top, sourceOnShare_);
    walking_ = true;
    copier_.useBudget(budget_.get());
    copier_.readFrom(sourceOnShare_ ? ReadsFrom::Share : ReadsFrom::LocalVolume);
    copier_.prepare(observer_.destination()); // while the workers read the first folders
    if (copiesAhead_)
        copier_.setDropLater([this](std::vector<StagedHit>&& hits) { pool_->dropLater(std::move(hits)); });
    walkFrom(*top);
    // A share unmounted since the last look may have looked like a tree with nothing more in it.
    nextMountLook_ = {};
    lookForSourceMount();
    if (sourceLost_) {
        const auto held = copier_.lockAccount();
        completed_ = false;
    }
    copier_.useBudget(nullptr);
    copier_.setDropLater(nullptr);
    walkersUsed_ = pool_->walkersStarted();
    pool_->endWalk(); // what was staged and not taken goes meanwhile
    walking_ = false;
    if (!removalLeftToCaller_ || !copiesAhead_)
        pool_.reset(); // and is gone before the run ends
    leave(*top);
    descriptors_->forget(*top);
    buryDropped();
    descriptors_.reset();
    budget_.reset();
    top_ = nullptr;
}

// Where every request waits for a round trip, hits are staged ahead of the
// copier, within their own share of descriptors.
std::unique_ptr<CopyAhead> TreeWalk::copyAhead(std::size_t descriptors)
{
    const std::string destination = observer_.destination();
    const bool wanted = staging_ == Staging::Always
        || (staging_ == Staging::OnShares && (sourceOnShare_ || isNetworkFileSystem(destination)));
    if (!wanted || descriptors == 0 || copier_.dryRun()) // staging writes temporaries
        return nullptr;
    CopyAhead::Limits limits;
    limits.stageWhereCopierFills = sourceOnShare_;
    limits.readsFrom = sourceOnShare_ ? ReadsFrom::Share : ReadsFrom::LocalVolume;
    limits.threads = static_cast<unsigned>(std::min<std::size_t>(limits.threads, descriptors / 5));
    limits.pending = descriptors - 2 * std::size_t{limits.threads} - 2;
    auto ahead = std::make_unique<CopyAhead>(limits, copier_.stopFlags());
    ahead->useDestinationLocked(destination); // nobody else knows it yet
    return ahead;
}

std::unique_ptr<WalkPool> TreeWalk::takeCopiesAhead()
{
    return std::move(pool_);
}

void TreeWalk::walkFrom(Folder& root)
{
    if (filecorect(root))
        stack_.push_back(Frame{&root});
    while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.next == top.folder->subfolders.size()) {
            Folder& done = *top.folder;
            stack_.pop_back();
            leave(done);
            continue;
        }
        Folder& sub = top.folder->subfolders[top.next++];
        if (filecorect(sub))
            stack_.push_back(Frame{&sub});
    }
    const auto held = copier_.lockAccount();
    completed_ = !stopped_;
}

// The folder step, for each folder in its turn: under a stop it only says so;
// otherwise it announces the folder, copies its matches and lets the walk
// enter its sub-folders. A folder that cannot be searched is noted.
bool TreeWalk::filecorect(Folder& f)
{
    const bool stopNow = endsHere();
    const Folder::State state = stopNow ? Folder::State::Unread : pool_->await(f);
    if (stopNow || state == Folder::State::Unread
        || state == Folder::State::Reading) { // a stop before f, or while awaited
        stopped_ = true;
        if (!sourceLost_ && isFolderForStop(f))
            observer_.stopping();
        pool_->drop(f);
        return false;
    }
    switch (state) {
    case Folder::State::Read:
        lookForSourceMount(); // the source folder is read, and known, by now
        ++folders_;
        observer_.searching(f.parent ? std::string_view(f.name) : std::string_view(folderName(f.name)));
        copyfile(f);
        copier_.publishIfStale();
        return true;
    case Folder::State::Failed:
        noteUnsearched(f);
        checkSourceAnswers(f.error);
        return false;
    case Folder::State::Vanished:
        if (!f.parent) {
            noteUnsearched(f); // a source folder that is gone
            return false;
        }
        checkSourceAnswers(ENOENT); // on a share unmounted meanwhile, every folder seems gone
        return false;
    default:
        if (!f.parent)
            noteUnsearched(f); // a source folder that is gone or no folder
        return false;
    }
}

// The copy step: the folder's matches in the order of the list of names. A
// name that left the list since the run began is not copied. The folder is
// held open for each copy only until the copy has opened its item, so that a
// copy short of descriptors may have it closed.
void TreeWalk::copyfile(Folder& f)
{
    if (f.found.empty())
        return;
    const std::shared_ptr<const NameIndex> current = observer_.names();
    const bool listReplaced = current != names_;
    const std::string folderPath = pathBelowRoot(&f);
    for (Folder::Match& match : f.found) {
        const std::string shown = folderPath.empty() ? match.name : folderPath + '/' + match.name;
        noteReached(match, shown);
        if (listReplaced && !stillWanted(match, current.get()))
            continue;
        if (endsHere()) {
            stopped_ = true;
            if (!sourceLost_)
                observer_.stopping(); // said at once, not only at the next folder
            break;
        }
        const std::vector<Problem>& failures = copier_.account().notCopied;
        const std::size_t failed = failures.size();
        const std::size_t unpinned = notCopied_.size();
        copyMatch(f, match, shown);
        // A failure on the source's side: is the source still there? (One on
        // the destination's side asks nothing of the source.)
        if (notCopied_.size() > unpinned
            || std::any_of(failures.begin() + static_cast<std::ptrdiff_t>(failed), failures.end(),
                           [](const Problem& p) { return p.side == Side::Source; }))
            checkSourceAnswers(EIO);
    }
    pool_->discardStages(f); // those it did not rule on
}

// Every typed name that reached the item is found; those spelled otherwise
// than the item are kept for the account.
void TreeWalk::noteReached(const Folder::Match& match, const std::string& shown)
{
    Variants variants{shown, {}};
    const auto held = copier_.lockAccount();
    auto note = [&](std::size_t position) {
        const std::string& typed = names_->typed()[position];
        found_.insert(typed);
        if (typed != match.name)
            variants.typed.push_back(typed);
    };
    note(match.position);
    for (std::size_t position : match.alsoReachedBy)
        note(position);
    if (!variants.typed.empty())
        variants_.push_back(std::move(variants));
}

// Whether a typed name that reached the item is still in the list `current`.
bool TreeWalk::stillWanted(const Folder::Match& match, const NameIndex* current) const
{
    if (!current)
        return false;
    if (current->find(names_->typed()[match.position]))
        return true;
    return std::any_of(match.alsoReachedBy.begin(), match.alsoReachedBy.end(),
                       [&](std::size_t position) { return current->find(names_->typed()[position]).has_value(); });
}

// One hit, in its turn: passed over without a request when its name is
// decided, published when it was staged ahead, else copied here. The folder
// is held open for the copy only until the copy has opened its item, so that
// a copy short of descriptors may have it closed.
void TreeWalk::copyMatch(Folder& f, Folder::Match& match, const std::string& shown)
{
    const std::string destination = observer_.destination();
    if (copiesAhead_)
        pool_->useDestination(destination);
    HitNames hit(match.name);
    hit.typed.push_back(names_->typed()[match.position]);
    for (std::size_t position : match.alsoReachedBy)
        hit.typed.push_back(names_->typed()[position]);
    hit.spellings = &match.spellings;
    if (copier_.passOverDecided(hit, destination, shown)) {
        if (match.stage)
            pool_->discard(f, match);
        return;
    }
    std::optional<StagedHit> staged = match.stage ? pool_->take(f, match) : std::nullopt;
    if (staged && copier_.adopt(std::move(*staged), hit, destination, shown)) {
        ++stagedAhead_;
    } else {
        const int fd = descriptors_->pin(f);
        if (fd < 0) {
            const auto held = copier_.lockAccount();
            notCopied_.push_back({shown, reasonOf(errno, Side::Source)});
            return;
        }
        bool pinned = true;
        auto release = [&] {
            descriptors_->unpin(f);
            pinned = false;
        };
        copier_.copyInto(fd, hit, match.type, destination, shown, release);
        if (pinned)
            release();
    }
    if (copiesAhead_ && copier_.isDecided(match.name))
        pool_->decided(match.name);
}

// Whether a stop passes over a folder here (the stopping text is written for folders only).
bool TreeWalk::isFolderForStop(Folder& f)
{
    if (f.listedType == EntryType::Directory || !f.parent)
        return true;
    const int parentFd = descriptors_->pin(*f.parent);
    if (parentFd < 0)
        return false;
    struct stat st {};
    const bool folder = ::fstatat(parentFd, f.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    descriptors_->unpin(*f.parent);
    return folder;
}

// Whether the walk ends before the next folder or copy: a stop, or a source
// that stopped answering.
bool TreeWalk::endsHere()
{
    return observer_.stopRequested() || sourceLost_.load();
}

// After a failure of `error`, whether it was the source's share that stopped
// answering rather than one item: its top folder is asked. The walk then
// ends as under a stop, and says why.
void TreeWalk::checkSourceAnswers(int error)
{
    const bool vanished = error == ENOENT || error == ENOTDIR;
    if (sourceLost_ || !top_ || !(isLostShareError(error) || (vanished && sourceOnShare_)))
        return;
    if (top_->identified && !stillMounted(top_->id.dev)) {
        loseSource();
        return;
    }
    if (top_->identified) { // its mount went away, leaving another folder at its path, or none
        const UniqueFd now = openFolder(top_->name);
        const bool shortOfResources = !now && (outOfDescriptors(errno) || errno == ENOMEM); // tells nothing of it
        if (!shortOfResources && (!now || !isSameFolder(now.get(), top_->id, FolderMatch::RenumberingTolerated))) {
            loseSource();
            return;
        }
    }
    const int fd = descriptors_->pin(*top_);
    if (fd < 0) {
        if (isLostShareError(errno))
            loseSource();
        return;
    }
    const bool answers = folderAnswers(fd);
    descriptors_->unpin(*top_);
    if (!answers)
        loseSource();
}

// Now and then, on a share: whether the source's share is still mounted.
void TreeWalk::lookForSourceMount()
{
    if (!sourceOnShare_ || sourceLost_ || !top_ || !top_->identified)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextMountLook_)
        return;
    nextMountLook_ = now + mountLookPeriod;
    if (!stillMounted(top_->id.dev))
        loseSource();
}

void TreeWalk::loseSource()
{
    sourceLost_ = true;
    observer_.sourceLost();
}

void TreeWalk::noteUnsearched(const Folder& f)
{
    const auto held = copier_.lockAccount();
    if (!f.parent) {
        const bool gone = f.error == ENOENT || f.error == ENOTDIR || f.error == 0;
        notSearched_.push_back({"", gone ? Reason::SourceGone : reasonOf(f.error, Side::Source)});
        return;
    }
    notSearched_.push_back({pathBelowRoot(&f), reasonOf(f.error, Side::Source)});
}

// A folder whose subtree is done: its sub-folders go, the folder itself stays
// with its parent until the parent is done.
void TreeWalk::leave(Folder& f)
{
    discard(std::move(f.subfolders));
}

// Frees sub-folders and everything below them, without recursion, however
// deep it is. Sub-folders of which one was passed over may still be held by
// walkers: they wait, all together, until the walkers are gone.
void TreeWalk::discard(Folder::Subfolders subfolders)
{
    std::vector<Folder::Subfolders>& todo = discarding_;
    todo.push_back(std::move(subfolders));
    while (!todo.empty()) {
        Folder::Subfolders block = std::move(todo.back());
        todo.pop_back();
        if (walking_ && std::any_of(block.begin(), block.end(), [](const Folder& g) { return g.dropped; })) {
            dropped_.push_back(std::move(block));
            continue;
        }
        for (Folder& g : block) {
            descriptors_->forget(g);
            if (!g.subfolders.empty())
                todo.push_back(std::move(g.subfolders));
        }
    }
}

void TreeWalk::buryDropped()
{
    std::vector<Folder::Subfolders> dropped = std::move(dropped_);
    for (auto& block : dropped)
        discard(std::move(block));
}

std::vector<std::string> TreeWalk::namesNotFound() const
{
    std::vector<std::string> missing;
    if (!names_)
        return missing;
    std::unordered_set<std::string> told;
    for (const std::string& name : names_->typed())
        if (!found_.count(name) && told.insert(name).second)
            missing.push_back(name);
    return missing;
}

} // namespace orvanta::fs
