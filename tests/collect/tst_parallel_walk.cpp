#include "fs/copy/copier.h"
#include "fixture_tree.h"
#include "fs/walk/listing_latency.h"
#include "recording_observer.h"
#include "shared_observer.h"
#include "fs/walk/tree_walk.h"

#include <QRandomGenerator>
#include <QtTest>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Names = std::vector<std::string>;
using NameSet = std::set<std::string>;
// Every item of a tree: its path relative to the tree's top ("" for the top
// itself) and its kind with its content or link target.
using Snapshot = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------
// Looking at trees

Names listFolder(const std::string& path)
{
    Names names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

NameSet namesIn(const std::string& folder)
{
    const Names names = listFolder(folder);
    return NameSet(names.begin(), names.end());
}

std::string readBytes(const std::string& path)
{
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char chunk[65536];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, static_cast<std::size_t>(n));
    if (fd >= 0)
        ::close(fd);
    return bytes;
}

void record(const std::string& path, const std::string& key, bool followLink, Snapshot& out)
{
    struct stat st {};
    if ((followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        out[key] = "missing";
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        out[key] = "link " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
        out[key] = "file " + readBytes(path);
    } else if (S_ISDIR(st.st_mode)) {
        out[key] = "folder";
        for (const std::string& name : listFolder(path))
            record(path + "/" + name, key + "/" + name, false, out);
    } else if (key.empty()) {
        out[key] = "other";
    }
}

// The item at `path` as a copy of it looks: a link at the top is followed,
// links below it are kept as links, and FIFOs, sockets and devices below it
// are left out.
Snapshot snapshotOf(const std::string& path)
{
    Snapshot snapshot;
    record(path, "", true, snapshot);
    return snapshot;
}

// The first few differences between two snapshots, for a failure message.
QByteArray differences(const Snapshot& expected, const Snapshot& actual)
{
    QByteArray text;
    int shown = 0;
    auto note = [&](const std::string& key, const char* what, const std::string& value) {
        if (shown++ < 5)
            text += QByteArray("\n  ") + what + " '" + key.c_str() + "' (" + value.substr(0, 60).c_str() + ")";
    };
    for (const auto& [key, value] : expected) {
        const auto found = actual.find(key);
        if (found == actual.end())
            note(key, "missing", value);
        else if (found->second != value)
            note(key, "differs", found->second);
    }
    for (const auto& [key, value] : actual)
        if (!expected.count(key))
            note(key, "unexpected", value);
    return text;
}

// ---------------------------------------------------------------------------
// Random trees

enum class Shape { WideShallow, NarrowDeep, DeepChain, HugeFolder };

// Builds a tree from a seed: folder names whose byte order differs from
// other orders, the same file names in many folders with contents that tell
// them apart, listed names that are folders, links to ancestors, to small
// subtrees elsewhere and to a folder outside, dangling links and a FIFO.
class TreeMaker {
public:
    TreeMaker(std::string root, std::string outside, quint32 seed)
        : root_(std::move(root)), outside_(std::move(outside)), rng_(seed)
    {
    }

    // Builds the tree and returns the names to collect.
    Names make(Shape shape);
    // File names the tree holds that are not among the names to collect.
    Names unlistedNames() const;

private:
    std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
    static std::string join(const std::string& folder, const std::string& name)
    {
        return folder.empty() ? name : folder + "/" + name;
    }
    static bool isListed(int number) { return number % 5 != 0; }

    std::string fresh(const std::string& folder, const std::string& wanted);
    std::string freshListedName(const std::string& folder);
    std::string fileName() { return std::string("f").append(std::to_string(rng_.bounded(vocabulary_))); }
    std::string folderName();
    std::string addFolder(const std::string& parent, const std::string& name);
    void addFile(const std::string& folder, const std::string& name);
    void addFiles(const std::string& folder, int count);
    void addLink(const std::string& target, const std::string& folder, const std::string& name);
    void grow(const std::string& folder, int depth, int minSubfolders, int maxSubfolders);
    void addChain(int depth, const std::set<int>& branchLevels);
    void addHugeFolder(int files);
    void addOutside();
    void addLinks();
    void addFifo();
    const std::string& anyFolder(bool belowRoot);
    const std::string* smallSubtreeApartFrom(const std::string& folder);

    std::string root_;
    std::string outside_;
    QRandomGenerator rng_;
    int vocabulary_ = 40;
    std::vector<std::string> folders_; // relative to the root; "" is the root
    std::map<std::string, NameSet> taken_;
    Names extraListed_;
};

Names TreeMaker::make(Shape shape)
{
    ::mkdir(root_.c_str(), 0755);
    folders_ = {""};
    switch (shape) {
    case Shape::WideShallow:
        vocabulary_ = 120;
        grow("", 2, 10, 20);
        break;
    case Shape::NarrowDeep:
        vocabulary_ = 60;
        grow("", 9, 1, 2);
        break;
    case Shape::DeepChain:
        vocabulary_ = 60;
        addFiles("", 3);
        addChain(100, {1, 10, 40, 63, 64, 65, 90});
        break;
    case Shape::HugeFolder:
        vocabulary_ = 20;
        grow("", 2, 2, 4);
        addHugeFolder(3000);
        break;
    }
    addOutside();
    addLinks();
    addFifo();

    Names names = {"pkg", "absent.txt", "pipe.dat", "pipe-link.dat"};
    for (int number = 0; number < vocabulary_; ++number)
        if (isListed(number))
            names.push_back("f" + std::to_string(number));
    names.insert(names.end(), extraListed_.begin(), extraListed_.end());
    std::shuffle(names.begin(), names.end(), rng_); // copies in a folder follow this order
    return names;
}

Names TreeMaker::unlistedNames() const
{
    Names names;
    for (int number = 0; number < vocabulary_; ++number)
        if (!isListed(number))
            names.push_back("f" + std::to_string(number));
    return names;
}

std::string TreeMaker::fresh(const std::string& folder, const std::string& wanted)
{
    NameSet& taken = taken_[folder];
    std::string name = wanted;
    for (int i = 2; taken.count(name); ++i)
        name = wanted + "-" + std::to_string(i);
    taken.insert(name);
    return name;
}

// A listed name the folder does not hold yet, or an unlisted one when it
// holds them all.
std::string TreeMaker::freshListedName(const std::string& folder)
{
    const int start = rng_.bounded(vocabulary_);
    for (int i = 0; i < vocabulary_; ++i) {
        const int number = (start + i) % vocabulary_;
        const std::string name = std::string("f").append(std::to_string(number));
        if (isListed(number) && taken_[folder].insert(name).second)
            return name;
    }
    return fresh(folder, "link");
}

std::string TreeMaker::folderName()
{
    // Byte order puts "A" < "B" < "Z" < "_" < "a" < "~" < "\xc3\xa9", and
    // "10" < "9"; a folder is now and then named like the files elsewhere.
    static const char* const pool[] = {"a", "A", "b", "B", "Z", "_", "~", ".h", "\xc3\xa9", "10", "9", "a b", "pkg"};
    if (rng_.bounded(20) == 0)
        return fileName();
    return pool[rng_.bounded(int(std::size(pool)))];
}

std::string TreeMaker::addFolder(const std::string& parent, const std::string& name)
{
    const std::string rel = join(parent, fresh(parent, name));
    ::mkdir(path(rel).c_str(), 0755);
    folders_.push_back(rel);
    return rel;
}

void TreeMaker::addFile(const std::string& folder, const std::string& name)
{
    // The path tells every copy apart; the length varies from empty to a few pages.
    std::string content = join(folder, name) + "\n";
    for (int i = rng_.bounded(1200); i > 0; --i)
        content += char('a' + rng_.bounded(26));
    const int fd = ::open((path(folder) + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, content.data(), content.size());
        ::close(fd);
    }
}

void TreeMaker::addFiles(const std::string& folder, int count)
{
    for (int i = 0; i < count; ++i)
        addFile(folder, fresh(folder, fileName()));
}

void TreeMaker::addLink(const std::string& target, const std::string& folder, const std::string& name)
{
    (void)!::symlink(target.c_str(), (path(folder) + "/" + name).c_str());
}

void TreeMaker::grow(const std::string& folder, int depth, int minSubfolders, int maxSubfolders)
{
    addFiles(folder, rng_.bounded(4));
    if (depth == 0)
        return;
    for (int i = rng_.bounded(minSubfolders, maxSubfolders + 1); i > 0; --i)
        grow(addFolder(folder, folderName()), depth - 1, minSubfolders, maxSubfolders);
}

// A chain of folders "c" deeper than the walk keeps descriptors for, with
// branches beside it at some levels: "b" walked before the rest of the chain,
// "s" after it, when the levels above the bottom of the chain were closed.
void TreeMaker::addChain(int depth, const std::set<int>& branchLevels)
{
    std::string folder;
    for (int level = 1; level <= depth; ++level) {
        folder = addFolder(folder, "c");
        addFiles(folder, rng_.bounded(3));
        if (branchLevels.count(level)) {
            grow(addFolder(folder, "b"), 1, 1, 2);
            grow(addFolder(folder, "s"), 2, 1, 3);
        }
    }
}

// One folder with thousands of files, among them every file name of the
// tree; some of its own names are listed and also found in other folders.
void TreeMaker::addHugeFolder(int files)
{
    std::string huge;
    while (huge.empty() || huge.find('/') != std::string::npos)
        huge = anyFolder(true);
    for (int number = 0; number < files; ++number) {
        char name[16];
        std::snprintf(name, sizeof name, "n%04d", number);
        addFile(huge, fresh(huge, name));
        if (number % 150 == 0)
            extraListed_.push_back(name);
    }
    for (int number = 0; number < vocabulary_; ++number) {
        const std::string name = std::string("f").append(std::to_string(number));
        if (!taken_[huge].count(name))
            addFile(huge, fresh(huge, name));
    }
    for (const std::string& name : extraListed_)
        for (int copies = 0; copies < 2; ++copies)
            if (const std::string& folder = anyFolder(false); folder != huge && taken_[folder].insert(name).second)
                addFile(folder, name);
}

void TreeMaker::addOutside()
{
    ::mkdir(outside_.c_str(), 0755);
    ::mkdir((outside_ + "/o").c_str(), 0755);
    for (const std::string& rel :
         {std::string("o/inner"), fileName(), fileName() + "-out", std::string("o/") + fileName()}) {
        const int fd = ::open((outside_ + "/" + rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        const std::string content = "outside " + rel;
        if (fd >= 0) {
            (void)!::write(fd, content.data(), content.size());
            ::close(fd);
        }
    }
    (void)!::symlink(root_.c_str(), (outside_ + "/back").c_str());
}

void TreeMaker::addLinks()
{
    for (int i = 0; i < 4; ++i) { // cycles
        const std::string& from = anyFolder(true);
        const int depth = int(std::count(from.begin(), from.end(), '/')) + 1;
        std::string target;
        for (int up = rng_.bounded(1, depth + 1); up > 0; --up)
            target += "../";
        addLink(i == 0 ? root_ : i == 1 ? "." : target, from, fresh(from, "up"));
    }
    for (int i = 0; i < 3; ++i) { // walked a second time through the link
        const std::string& from = anyFolder(false);
        if (const std::string* to = smallSubtreeApartFrom(from))
            addLink(path(*to), from, i == 0 ? freshListedName(from) : fresh(from, "side"));
    }
    for (int i = 0; i < 2; ++i) {
        const std::string& from = anyFolder(false);
        addLink(outside_, from, fresh(from, "out"));
    }
    const std::string& gone = anyFolder(false);
    addLink(path(gone) + "/nothing", gone, fresh(gone, "gone"));
    const std::string& missing = anyFolder(false);
    addLink("missing", missing, freshListedName(missing));
}

// A FIFO with a listed name, a listed link to it and another link to it that
// the walk may take for a folder; none of them may ever be opened.
void TreeMaker::addFifo()
{
    const std::string& at = anyFolder(false);
    ::mkfifo((path(at) + "/" + fresh(at, "pipe.dat")).c_str(), 0644);
    addLink("pipe.dat", at, fresh(at, "pipe-link.dat"));
    addLink("pipe.dat", at, fresh(at, "pipe"));
    for (const std::string& folder : folders_)
        if (folder == "pkg" || folder.ends_with("/pkg")) {
            ::mkfifo((path(folder) + "/" + fresh(folder, "fifo")).c_str(), 0644);
            break;
        }
}

const std::string& TreeMaker::anyFolder(bool belowRoot)
{
    return folders_[std::size_t(rng_.bounded(belowRoot ? 1 : 0, int(folders_.size())))];
}

// A folder with a few folders below it that is neither `folder` nor above it.
const std::string* TreeMaker::smallSubtreeApartFrom(const std::string& folder)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string& candidate = anyFolder(true);
        const bool above = folder == candidate || folder.starts_with(candidate + "/");
        const auto below = std::count_if(folders_.begin(), folders_.end(),
                                         [&](const std::string& f) { return f.starts_with(candidate + "/"); });
        if (!above && below <= 8)
            return &candidate;
    }
    return nullptr;
}

const char* shapeName(Shape shape)
{
    switch (shape) {
    case Shape::WideShallow:
        return "wide-shallow";
    case Shape::NarrowDeep:
        return "narrow-deep";
    case Shape::DeepChain:
        return "deep-chain";
    case Shape::HugeFolder:
        return "huge-folder";
    }
    return "?";
}

// ---------------------------------------------------------------------------
// Walking

struct WalkOutcome {
    std::uint64_t folders = 0;
    std::uint64_t stagedAhead = 0;
    QStringList account;    // where each hit went: copied, passed over, already there
    std::thread::id thread; // the one that called run()
};

// Runs a whole walk, its copies finished, on a thread of its own, so that a
// walk that hangs ends the test instead of blocking it.
using Staging = orvanta::fs::TreeWalk::Staging;

QStringList hitsOf(const orvanta::fs::Account& account)
{
    QStringList hits;
    for (const orvanta::fs::Hit& hit : account.copies)
        hits << QString::fromStdString("copied " + hit.from);
    for (const orvanta::fs::PassedOver& hit : account.passedOver)
        hits << QString::fromStdString("passed over " + hit.from + " for " + hit.copiedFrom);
    for (const orvanta::fs::Hit& hit : account.foundThere)
        hits << QString::fromStdString("already there " + hit.from);
    return hits;
}

WalkOutcome runWalk(orvanta::fs::WalkObserver& observer, const std::string& root, unsigned walkers,
                    Staging staging = Staging::Never, std::size_t readAheadBound = 0)
{
    WalkOutcome outcome;
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread thread([&] {
        orvanta::fs::Copier copier;
        orvanta::fs::TreeWalk walk(observer, copier, walkers, staging);
        walk.boundReadAhead(readAheadBound);
        walk.run(root);
        copier.finish();
        outcome.folders = walk.foldersSearched();
        outcome.stagedAhead = walk.hitsStagedAhead();
        outcome.account = hitsOf(copier.account());
        outcome.thread = std::this_thread::get_id();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        qFatal("A walk of %s with %u walkers did not end within 60 s", root.c_str(), walkers);
    thread.join();
    return outcome;
}

// A one-thread walk of `root` into `dest`, and the names `dest` held as it
// went: entry k holds what the first k folders copied.
std::vector<NameSet> copiesFolderByFolder(const Names& names, const std::string& root, const std::string& dest)
{
    RecordingObserver observer(names, dest);
    orvanta::fs::Copier copier;
    std::vector<NameSet> held;
    // A folder is announced before its copies are made; publishing there
    // shows what the folders before it copied.
    observer.onSearching = [&](const std::string&) {
        copier.finish();
        held.push_back(namesIn(dest));
    };
    orvanta::fs::TreeWalk walk(observer, copier);
    walk.run(root);
    copier.finish();
    held.push_back(namesIn(dest));
    return held;
}

bool includes(const NameSet& outer, const NameSet& inner)
{
    return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

// Why `got` is not what the one-thread walk copied up to some point within
// its first `lastFolder` folders: all copies of the folders before one
// folder, and that folder's first copies in list order.
QByteArray notAPrefix(const NameSet& got, const std::vector<NameSet>& held, const Names& listOrder,
                      std::size_t lastFolder)
{
    std::size_t k = 0;
    while (k < held.size() && !includes(held[k], got))
        ++k;
    if (k == held.size())
        return "it holds names the one-thread walk never copied";
    if (k > lastFolder)
        return "it holds copies of folder " + QByteArray::number(qulonglong(k)) + ", after the stop";
    if (k == 0)
        return {};
    if (!includes(got, held[k - 1]))
        return "it holds copies of folder " + QByteArray::number(qulonglong(k)) + " but misses earlier ones";
    Names added;
    for (const std::string& name : listOrder)
        if (held[k].count(name) && !held[k - 1].count(name))
            added.push_back(name);
    for (std::size_t i = 0; i < added.size(); ++i)
        if (!got.count(added[i]) && std::any_of(added.begin() + long(i), added.end(), [&](const std::string& n) {
                return got.count(n) > 0;
            }))
            return QByteArray("folder ") + QByteArray::number(qulonglong(k)) + " skipped its copy of "
                + added[i].c_str();
    return {};
}

QByteArray joined(const NameSet& names)
{
    QByteArray text;
    for (const std::string& name : names)
        text += QByteArray(" ") + name.c_str();
    return text;
}

struct Sources {
    std::string base;
    std::string root;
    std::string outside;
};

Sources sourcesIn(const QTemporaryDir& dir)
{
    const std::string base = fixture::bytes(dir.path());
    return {base, base + "/src", base + "/outside"};
}

std::string makeFolder(const std::string& path)
{
    return ::mkdir(path.c_str(), 0755) == 0 ? path : std::string();
}

} // namespace

Q_DECLARE_METATYPE(Shape)
Q_DECLARE_METATYPE(orvanta::fs::TreeWalk::Staging)

class ParallelWalkTest : public QObject {
    Q_OBJECT

private slots:
    void sameResultAsOneThread_data();
    void sameResultAsOneThread();
    void readAheadAtItsBoundLosesNothing_data();
    void readAheadAtItsBoundLosesNothing();
    void stopLeavesABeginningOfTheWalk_data();
    void stopLeavesABeginningOfTheWalk();
    void withdrawnStopLosesNothing_data();
    void withdrawnStopLosesNothing();
    void destinationChangedMidWalk_data();
    void destinationChangedMidWalk();
    void namesReplacedMidWalk_data();
    void namesReplacedMidWalk();
    void slowListingsAreToldFromDelays_data();
    void slowListingsAreToldFromDelays();
};

void ParallelWalkTest::sameResultAsOneThread_data()
{
    QTest::addColumn<Shape>("shape");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<unsigned>("walkers");
    QTest::addColumn<Staging>("staging");
    for (Shape shape : {Shape::WideShallow, Shape::NarrowDeep, Shape::DeepChain, Shape::HugeFolder}) {
        for (auto [seed, walkers] : {std::pair{1u, 2u}, {2u, 8u}, {3u, 32u}})
            QTest::addRow("%s seed %u, %u walkers", shapeName(shape), seed, walkers)
                << shape << seed << walkers << Staging::Never;
        // Copies staged ahead, many of them for hits that lose.
        for (auto [seed, walkers] : {std::pair{4u, 1u}, {5u, 2u}, {6u, 32u}})
            QTest::addRow("%s seed %u, %u walkers, copies staged ahead", shapeName(shape), seed, walkers)
                << shape << seed << walkers << Staging::Always;
    }
}

// The copies, the folders announced and their order are those of a walk by one thread.
void ParallelWalkTest::sameResultAsOneThread()
{
    QFETCH(Shape, shape);
    QFETCH(quint32, seed);
    QFETCH(unsigned, walkers);
    QFETCH(Staging, staging);
    QTemporaryDir dir;
    const Sources src = sourcesIn(dir);
    const Names names = TreeMaker(src.root, src.outside, seed).make(shape);

    const std::string dest1 = makeFolder(src.base + "/dest1");
    QVERIFY(!dest1.empty());
    SharedObserver single(names, dest1);
    const WalkOutcome one = runWalk(single, src.root, 1);
    const Snapshot expected = snapshotOf(dest1);
    QVERIFY2(namesIn(dest1).size() >= 10, "the tree should give the walk many names to choose among");

    // Each round meets other timings between the walkers.
    for (int round = 0; round < 4; ++round) {
        const std::string dest2 = makeFolder(src.base + "/dest2-" + std::to_string(round));
        QVERIFY(!dest2.empty());
        SharedObserver parallel(names, dest2);
        const WalkOutcome many = runWalk(parallel, src.root, walkers, staging);

        QCOMPARE(many.folders, one.folders);
        QCOMPARE(many.account, one.account);
        const QByteArray diff = differences(expected, snapshotOf(dest2));
        QVERIFY2(diff.isEmpty(), ("round " + QByteArray::number(round) + ":" + diff).constData());
        QCOMPARE(parallel.searched(), single.searched());
        QVERIFY(parallel.destinationThreads() == std::set<std::thread::id>{many.thread});
        if (staging == Staging::Always)
            QVERIFY2(many.stagedAhead > 0, "the copier should take copies staged ahead");
    }
}

void ParallelWalkTest::readAheadAtItsBoundLosesNothing_data()
{
    QTest::addColumn<Shape>("shape");
    QTest::addColumn<std::size_t>("bound");
    QTest::addColumn<unsigned>("walkers");
    QTest::addColumn<Staging>("staging");
    for (Shape shape : {Shape::WideShallow, Shape::NarrowDeep})
        // 1: every folder waits for the copier; 160: walkers held at the
        // bound go on once the copier has taken folders off it in batches.
        for (std::size_t bound : {1, 4, 160})
            for (auto [walkers, staging] :
                 {std::pair{2u, Staging::Never}, {16u, Staging::Never}, {16u, Staging::Always}})
                QTest::addRow("%s, bound %zu, %u walkers%s", shapeName(shape), bound, walkers,
                              staging == Staging::Always ? ", copies staged ahead" : "")
                    << shape << bound << walkers << staging;
}

// Walkers that reach the bound on what they read ahead of a slow copier
// pause and go on again: the walk still ends, with a one-thread walk's copies
// and folders in its order.
void ParallelWalkTest::readAheadAtItsBoundLosesNothing()
{
    QFETCH(Shape, shape);
    QFETCH(std::size_t, bound);
    QFETCH(unsigned, walkers);
    QFETCH(Staging, staging);
    QTemporaryDir dir;
    const Sources src = sourcesIn(dir);
    const Names names = TreeMaker(src.root, src.outside, 11).make(shape);

    const std::string dest1 = makeFolder(src.base + "/dest1");
    QVERIFY(!dest1.empty());
    SharedObserver single(names, dest1);
    const WalkOutcome one = runWalk(single, src.root, 1);
    const Snapshot expected = snapshotOf(dest1);

    for (int round = 0; round < 2; ++round) {
        const std::string dest2 = makeFolder(src.base + "/dest2-" + std::to_string(round));
        QVERIFY(!dest2.empty());
        SharedObserver parallel(names, dest2);
        parallel.delayEachFolder(std::chrono::microseconds(100));
        const WalkOutcome many = runWalk(parallel, src.root, walkers, staging, bound);

        QCOMPARE(many.folders, one.folders);
        QCOMPARE(many.account, one.account);
        const QByteArray diff = differences(expected, snapshotOf(dest2));
        QVERIFY2(diff.isEmpty(), ("round " + QByteArray::number(round) + ":" + diff).constData());
        QCOMPARE(parallel.searched(), single.searched());
    }
}

// Rows for each number of walkers and each folder a stop comes in.
void addWalkersAndStops(std::initializer_list<int> stops)
{
    QTest::addColumn<unsigned>("walkers");
    QTest::addColumn<int>("stopAfter");
    QTest::addColumn<Staging>("staging");
    for (unsigned walkers : {1u, 2u, 8u, 32u})
        for (int stopAfter : stops)
            QTest::addRow("%u walkers, stop in folder %d", walkers, stopAfter)
                << walkers << stopAfter << Staging::Never;
    for (unsigned walkers : {1u, 2u, 32u})
        for (int stopAfter : stops)
            QTest::addRow("%u walkers, stop in folder %d, copies staged ahead", walkers, stopAfter)
                << walkers << stopAfter << Staging::Always;
}

void ParallelWalkTest::stopLeavesABeginningOfTheWalk_data()
{
    addWalkersAndStops({1, 5, 17, 40});
}

void ParallelWalkTest::stopLeavesABeginningOfTheWalk()
{
    QFETCH(unsigned, walkers);
    QFETCH(int, stopAfter);
    QFETCH(Staging, staging);
    QTemporaryDir dir;
    const Sources src = sourcesIn(dir);
    const Names names = TreeMaker(src.root, src.outside, 4).make(Shape::NarrowDeep);
    const std::string full = makeFolder(src.base + "/full");
    QVERIFY(!full.empty());
    const std::vector<NameSet> held = copiesFolderByFolder(names, src.root, full);
    QVERIFY(held.size() > std::size_t(2 * stopAfter + 2));

    const std::string alone = makeFolder(src.base + "/alone");
    QVERIFY(!alone.empty());
    SharedObserver byOne(names, alone);
    byOne.stopAfter(std::size_t(stopAfter));
    runWalk(byOne, src.root, 1);

    for (int round = 0; round < 3; ++round) {
        const std::string dest = makeFolder(src.base + "/stopped-" + std::to_string(round));
        QVERIFY(!dest.empty());
        SharedObserver observer(names, dest);
        observer.stopAfter(std::size_t(stopAfter));
        runWalk(observer, src.root, walkers, staging);

        // Whatever was copied is the item the full walk copied under that name.
        const NameSet got = namesIn(dest);
        for (const std::string& name : got) {
            const QByteArray diff = differences(snapshotOf(full + "/" + name), snapshotOf(dest + "/" + name));
            QVERIFY2(diff.isEmpty(), (name.c_str() + (":" + diff)).constData());
        }
        // The stop falls where it falls in a walk by one thread: nothing of
        // the folder being announced is copied, nor anything after it.
        const QByteArray problem = notAPrefix(got, held, names, std::size_t(stopAfter));
        QVERIFY2(problem.isEmpty(), (problem + "; copied:" + joined(got)).constData());
        QCOMPARE(got, namesIn(alone));
        QCOMPARE(observer.searched(), byOne.searched());
    }
}

void ParallelWalkTest::withdrawnStopLosesNothing_data()
{
    addWalkersAndStops({3, 30});
}

// A refused Collect clears a stop: the folder passed over stays unsearched,
// and the walk goes on and copies from everything after it.
void ParallelWalkTest::withdrawnStopLosesNothing()
{
    QFETCH(unsigned, walkers);
    QFETCH(int, stopAfter);
    QFETCH(Staging, staging);
    QTemporaryDir dir;
    const Sources src = sourcesIn(dir);
    const Names names = TreeMaker(src.root, src.outside, 6).make(Shape::DeepChain);

    const std::string alone = makeFolder(src.base + "/alone");
    QVERIFY(!alone.empty());
    SharedObserver byOne(names, alone);
    byOne.stopAfter(std::size_t(stopAfter));
    byOne.withdrawStopWhenStopping();
    const WalkOutcome one = runWalk(byOne, src.root, 1);
    const Names searchedByOne = byOne.searched();
    QCOMPARE(std::count(searchedByOne.begin(), searchedByOne.end(), std::string("<stop>")), 1);
    QVERIFY2(searchedByOne.size() > std::size_t(stopAfter + 2), "the walk should go on after the stop");

    for (int round = 0; round < 3; ++round) {
        const std::string dest = makeFolder(src.base + "/dest-" + std::to_string(round));
        QVERIFY(!dest.empty());
        SharedObserver observer(names, dest);
        observer.stopAfter(std::size_t(stopAfter));
        observer.withdrawStopWhenStopping();
        const WalkOutcome many = runWalk(observer, src.root, walkers, staging);
        QCOMPARE(many.folders, one.folders);
        QCOMPARE(observer.searched(), searchedByOne);
        const QByteArray diff = differences(snapshotOf(alone), snapshotOf(dest));
        QVERIFY2(diff.isEmpty(), ("round " + QByteArray::number(round) + ":" + diff).constData());
    }
}

void ParallelWalkTest::destinationChangedMidWalk_data()
{
    QTest::addColumn<int>("moveAfter");
    QTest::addColumn<unsigned>("walkers");
    QTest::addColumn<Staging>("staging");
    for (int moveAfter : {2, 9})
        for (unsigned walkers : {1u, 2u, 16u}) {
            QTest::addRow("new destination after folder %d, %u walkers", moveAfter, walkers)
                << moveAfter << walkers << Staging::Never;
            QTest::addRow("new destination after folder %d, %u walkers, copies staged ahead", moveAfter, walkers)
                << moveAfter << walkers << Staging::Always;
        }
}

// A destination changed mid-walk receives the copies decided from then on,
// the old one keeps those decided before, as a walk by one thread leaves
// them; what was made ahead for the old one and not taken goes, from both.
void ParallelWalkTest::destinationChangedMidWalk()
{
    QFETCH(int, moveAfter);
    QFETCH(unsigned, walkers);
    QFETCH(Staging, staging);
    QTemporaryDir dir;
    const Sources src = sourcesIn(dir);
    const Names names = TreeMaker(src.root, src.outside, 7).make(Shape::WideShallow);

    auto runInto = [&](const std::string& tag, unsigned threads, Staging how) {
        const std::string first = makeFolder(src.base + "/" + tag + "-first");
        const std::string second = makeFolder(src.base + "/" + tag + "-second");
        SharedObserver observer(names, first);
        observer.moveDestinationAfter(std::size_t(moveAfter), second);
        runWalk(observer, src.root, threads, how);
        return std::make_pair(snapshotOf(first), snapshotOf(second));
    };
    const auto [firstByOne, secondByOne] = runInto("one", 1, Staging::Never);
    QVERIFY2(!firstByOne.empty() && !secondByOne.empty(), "both destinations should receive copies");
    for (int round = 0; round < 3; ++round) {
        const auto [first, second] = runInto("round" + std::to_string(round), walkers, staging);
        const QByteArray firstDiff = differences(firstByOne, first);
        QVERIFY2(firstDiff.isEmpty(), ("the first destination:" + firstDiff).constData());
        const QByteArray secondDiff = differences(secondByOne, second);
        QVERIFY2(secondDiff.isEmpty(), ("the second destination:" + secondDiff).constData());
    }
}

void ParallelWalkTest::namesReplacedMidWalk_data()
{
    QTest::addColumn<int>("replaceAfter");
    QTest::addColumn<unsigned>("walkers");
    QTest::addColumn<Staging>("staging");
    for (int replaceAfter : {1, 3, 12}) {
        for (unsigned walkers : {1u, 2u, 32u})
            QTest::addRow("new names in folder %d, %u walkers", replaceAfter, walkers)
                << replaceAfter << walkers << Staging::Never;
        QTest::addRow("new names in folder %d, 32 walkers, copies staged ahead", replaceAfter)
            << replaceAfter << 32u << Staging::Always;
    }
}

// The running walk copies no name that left the list and none that joined
// it (those are for the fresh walk that follows), whatever the walkers had
// read ahead.
void ParallelWalkTest::namesReplacedMidWalk()
{
    QFETCH(int, replaceAfter);
    QFETCH(unsigned, walkers);
    QFETCH(Staging, staging);
    QTemporaryDir dir;
    const Sources src = sourcesIn(dir);
    TreeMaker maker(src.root, src.outside, 5);
    const Names before = maker.make(Shape::NarrowDeep);
    Names after = maker.unlistedNames();
    after.insert(after.end(), before.rbegin(), before.rbegin() + long(before.size() / 2));

    const std::string full = makeFolder(src.base + "/full");
    QVERIFY(!full.empty());
    const std::vector<NameSet> held = copiesFolderByFolder(before, src.root, full);

    const std::string alone = makeFolder(src.base + "/alone");
    QVERIFY(!alone.empty());
    SharedObserver byOne(before, alone);
    byOne.replaceNamesAfter(std::size_t(replaceAfter), after);
    runWalk(byOne, src.root, 1);

    for (int round = 0; round < 3; ++round) {
        const std::string dest = makeFolder(src.base + "/dest-" + std::to_string(round));
        QVERIFY(!dest.empty());
        SharedObserver observer(before, dest);
        observer.replaceNamesAfter(std::size_t(replaceAfter), after);
        runWalk(observer, src.root, walkers, staging);

        const NameSet got = namesIn(dest);
        for (const std::string& name : got) {
            QVERIFY2(std::count(before.begin(), before.end(), name) > 0, (name + " joined the list mid-walk").c_str());
            const bool left = std::count(after.begin(), after.end(), name) == 0;
            // A name that left the list is copied only from folders before the change.
            if (left)
                QVERIFY2(held[std::size_t(replaceAfter) - 1].count(name) > 0,
                         (name + " left the list but was copied later").c_str());
        }
        const QByteArray diff = differences(snapshotOf(alone), snapshotOf(dest));
        QVERIFY2(diff.isEmpty(), ("round " + QByteArray::number(round) + ":" + diff).constData());
    }
}

// Listing times in milliseconds, as a walker meets them, and from which
// listing on (counting from 1) the file system is judged slow; 0: never.
void ParallelWalkTest::slowListingsAreToldFromDelays_data()
{
    QTest::addColumn<QList<int>>("millis");
    QTest::addColumn<int>("slowFrom");

    const QList<int> quick(40, 0);
    QList<int> preempted = quick; // a thread held up for a core now and then
    for (int i : {3, 9, 10, 17, 25, 26, 27, 33})
        preempted[i] = 4;
    QList<int> share(40, 2);          // a round trip each
    QList<int> shareWithHits = share; // some answers cached
    for (int i : {2, 7, 11, 15})
        shareWithHits[i] = 0;
    QList<int> becomesSlow = quick;
    for (int i = 20; i < 40; ++i)
        becomesSlow[i] = 3;

    QTest::newRow("local disk") << quick << 0;
    QTest::newRow("local disk, busy machine") << preempted << 0;
    QTest::newRow("share") << share << 16;
    QTest::newRow("share, some answers cached") << shareWithHits << 16;
    QTest::newRow("disk that slows down") << becomesSlow << 32;
}

void ParallelWalkTest::slowListingsAreToldFromDelays()
{
    QFETCH(QList<int>, millis);
    QFETCH(int, slowFrom);

    orvanta::fs::ListingLatency latency;
    int judgedSlowAt = 0;
    for (int i = 0; i < millis.size() && judgedSlowAt == 0; ++i)
        if (latency.note(std::chrono::milliseconds(millis[i])))
            judgedSlowAt = i + 1;
    QCOMPARE(judgedSlowAt, slowFrom);
}

QTEST_GUILESS_MAIN(ParallelWalkTest)
#include "tst_parallel_walk.moc"
