#include "collect_run.h"
#include "fs/copy/copier.h"
#include "fs/copy/staging.h"
#include "fs/debug_log.h"
#include "item_hook.h"
#include "recording_observer.h"
#include "small_volume.h"
#include "fs/walk/tree_walk.h"

#include <QtTest>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

using collectrun::snapshot;

namespace {

enum class Layout { OverlayAsSource, OverlayInsideSource, TmpfsInTmpfs, BindInside, BindOfSibling };

// A mount(2) made for a test, undone with the object.
class Mount {
public:
    Mount(const QByteArray& source, const QByteArray& target, const char* type, unsigned long flags,
          const QByteArray& data)
        : target_(target)
    {
        mounted_
            = ::mount(source.constData(), target.constData(), type, flags, data.isNull() ? nullptr : data.constData())
            == 0;
        error_ = errno;
    }
    ~Mount()
    {
        if (mounted_)
            ::umount2(target_.constData(), MNT_DETACH);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    QByteArray target_;
    bool mounted_ = false;
    int error_ = 0;
};

// Everything a row makes, in a scratch folder; mounts are undone in the
// reverse order. Every step after a failure is left out: `failed` says what
// could not be made, `skip` why the row cannot run on this system.
struct Arena {
    collectrun::ScratchDir dir;
    std::vector<std::shared_ptr<void>> mounts;
    QByteArray failed;
    QString skip;

    ~Arena() { unmountAll(); }

    void unmountAll()
    {
        while (!mounts.empty())
            mounts.pop_back();
    }

    bool ok() const { return failed.isEmpty() && skip.isEmpty(); }
    QByteArray path(const QByteArray& below) const { return dir / below; }

    void folder(const QByteArray& below)
    {
        if (ok() && ::mkdir(path(below).constData(), 0755) != 0)
            failed = "folder " + below;
    }
    // A file whose content is its own path, so that a copy tells where it came from.
    void file(const QByteArray& below)
    {
        if (ok() && !collectrun::writeRawFile(path(below), below))
            failed = "file " + below;
    }
    void link(const QByteArray& target, const QByteArray& below)
    {
        if (ok() && ::symlink(target.constData(), path(below).constData()) != 0)
            failed = "link " + below;
    }
    void tmpfs(const QByteArray& below)
    {
        if (ok())
            keep(std::make_shared<SmallVolume>(SmallVolume::Tmpfs, path(below), "size=4m"));
    }
    void ext4(const QByteArray& below, const QByteArray& image)
    {
        if (ok())
            keep(std::make_shared<SmallVolume>(SmallVolume::Ext4, path(below), image));
    }
    void bind(const QByteArray& from, const QByteArray& to)
    {
        if (!ok())
            return;
        auto m = std::make_shared<Mount>(path(from), path(to), nullptr, MS_BIND, QByteArray());
        if (!m->mounted())
            skip = QStringLiteral("cannot bind-mount a folder: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(m->error())));
        mounts.push_back(std::move(m));
    }
    // Without xino when the kernel knows the option; older kernels have none.
    void overlay(const QByteArray& lower, const QByteArray& upper, const QByteArray& work, const QByteArray& at)
    {
        if (!ok())
            return;
        const QByteArray layers = "lowerdir=" + path(lower) + ",upperdir=" + path(upper) + ",workdir=" + path(work);
        auto m = std::make_shared<Mount>("overlay", path(at), "overlay", 0, layers + ",xino=off");
        if (!m->mounted() && m->error() == EINVAL)
            m = std::make_shared<Mount>("overlay", path(at), "overlay", 0, layers);
        if (!m->mounted())
            skip = QStringLiteral("cannot mount an overlay: %1").arg(QString::fromLocal8Bit(std::strerror(m->error())));
        mounts.push_back(std::move(m));
    }

private:
    void keep(std::shared_ptr<SmallVolume> volume)
    {
        if (!volume->mounted())
            skip = volume->error();
        mounts.push_back(std::move(volume));
    }
};

// What a row expects of the walk.
struct Expected {
    QByteArray source;                   // below the arena
    std::vector<std::string> events;     // the folders announced, in walk order
    QMap<QByteArray, QByteArray> copies; // name -> the item it copies, below the arena
    QByteArray fixtureCheck;             // empty, or why the mounts do not show what the row is about
};

// The inode number `name` has in the listing of `folder`.
ino_t listedInode(const QByteArray& folder, const QByteArray& name)
{
    ino_t ino = 0;
    if (DIR* dir = ::opendir(folder.constData())) {
        while (const dirent* d = ::readdir(dir))
            if (name == d->d_name)
                ino = d->d_ino;
        ::closedir(dir);
    }
    return ino;
}

struct stat statOf(const QByteArray& path)
{
    struct stat st {};
    ::stat(path.constData(), &st);
    return st;
}

QByteArray joined(const std::vector<std::string>& names)
{
    QByteArray text;
    for (const std::string& name : names)
        text += (text.isEmpty() ? "" : ", ") + QByteArray::fromStdString(name);
    return text;
}

// The first few paths of a walk's problems, for a failure message.
QByteArray paths(const std::vector<orvanta::fs::Problem>& problems)
{
    QByteArray text = QByteArray::number(qsizetype(problems.size()));
    for (std::size_t i = 0; i < problems.size() && i < 5; ++i)
        text += ' ' + QByteArray::fromStdString(problems[i].path);
    return text;
}

// Lets the kernel forget the dentries and inodes nobody uses, everywhere.
void dropUnusedInodes()
{
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, "2", 1);
        ::close(fd);
    }
}

void expectCopies(Expected& e, const QByteArray& folder, const QByteArrayList& names)
{
    for (const QByteArray& name : names)
        e.copies.insert(name, folder + '/' + name);
}

// An overlay: the lower layer a tmpfs, the upper layer on ext4. Folders only
// in the lower layer get its inode numbers in the overlay's listings, and the
// first folder of a tmpfs has the number the overlay's root has as its own.
Expected overlayLayout(Arena& a, const QByteArray& image, bool insideSource)
{
    Expected e;
    e.source = insideSource ? "S" : "merged";
    const QByteArray top = insideSource ? "S/ov" : "merged";
    a.folder("lower");
    a.tmpfs("lower");
    for (const char* f : {"lower/L1", "lower/L1/L2", "lower/L1/L2/L3", "lower/M"})
        a.folder(f);
    for (const char* f : {"lower/L1/l1.txt", "lower/L1/L2/l2.txt", "lower/L1/L2/L3/l3.txt", "lower/M/m-lower.txt"})
        a.file(f);
    a.link(a.path(e.source), "lower/L1/L2/L3/top");
    a.link("../..", "lower/L1/L2/L3/back");
    a.folder("upperfs");
    a.ext4("upperfs", image);
    for (const char* f : {"upperfs/upper", "upperfs/work", "upperfs/upper/M", "upperfs/upper/U"})
        a.folder(f);
    for (const char* f : {"upperfs/upper/ov.txt", "upperfs/upper/M/m-upper.txt", "upperfs/upper/U/u.txt"})
        a.file(f);
    if (insideSource) {
        for (const char* f : {"S", "S/ov", "S/zz"})
            a.folder(f);
        a.file("S/a.txt");
        a.file("S/zz/z.txt");
        expectCopies(e, "S", {"a.txt"});
        expectCopies(e, "S/zz", {"z.txt"});
    } else {
        a.folder("merged");
    }
    a.overlay("lower", "upperfs/upper", "upperfs/work", top);
    if (!a.ok())
        return e;

    e.events = {e.source.toStdString()};
    if (insideSource)
        e.events.push_back("ov");
    e.events.insert(e.events.end(), {"L1", "L2", "L3", "M", "U"});
    if (insideSource)
        e.events.push_back("zz");
    expectCopies(e, "lower/L1", {"l1.txt"});
    expectCopies(e, "lower/L1/L2", {"l2.txt"});
    expectCopies(e, "lower/L1/L2/L3", {"l3.txt"});
    expectCopies(e, "lower/M", {"m-lower.txt"});
    expectCopies(e, "upperfs/upper", {"ov.txt"});
    expectCopies(e, "upperfs/upper/M", {"m-upper.txt"});
    expectCopies(e, "upperfs/upper/U", {"u.txt"});

    const struct stat root = statOf(a.path(top));
    const struct stat l1 = statOf(a.path(top + "/L1"));
    if (listedInode(a.path(top), "L1") != root.st_ino || l1.st_dev != root.st_dev)
        e.fixtureCheck = "the overlay does not list L1 with the inode number of its own root";
    return e;
}

// A tmpfs inside a tmpfs source, and another inside that one. Inode numbers
// start again on each: the mount point "inner" is listed in the source with
// the number that "sub", inside the mount, has in inner's listing, and
// inner's own root has the number of the source's root.
Expected nestedTmpfsLayout(Arena& a)
{
    Expected e;
    e.source = "S";
    a.folder("S");
    a.tmpfs("S");
    for (const char* f : {"S/inner", "S/after"})
        a.folder(f);
    a.file("S/s.txt");
    a.file("S/after/after.txt");
    a.tmpfs("S/inner");
    for (const char* f : {"S/inner/sub", "S/inner/sub/deep", "S/inner/sub/nest"})
        a.folder(f);
    for (const char* f : {"S/inner/inner.txt", "S/inner/sub/sub.txt", "S/inner/sub/deep/deep.txt"})
        a.file(f);
    a.tmpfs("S/inner/sub/nest");
    a.folder("S/inner/sub/nest/n");
    a.file("S/inner/sub/nest/n/n.txt");
    a.link(a.path("S"), "S/inner/sub/nest/n/top");
    a.link("../..", "S/inner/sub/nest/n/back"); // sub, above the mount
    if (!a.ok())
        return e;

    e.events = {"S", "after", "inner", "sub", "deep", "nest", "n"};
    expectCopies(e, "S", {"s.txt"});
    expectCopies(e, "S/after", {"after.txt"});
    expectCopies(e, "S/inner", {"inner.txt"});
    expectCopies(e, "S/inner/sub", {"sub.txt"});
    expectCopies(e, "S/inner/sub/deep", {"deep.txt"});
    expectCopies(e, "S/inner/sub/nest/n", {"n.txt"});

    const QByteArray s = a.path("S");
    const ino_t innerListed = listedInode(s, "inner");
    if (innerListed == statOf(s + "/inner").st_ino || statOf(s + "/inner").st_ino != statOf(s).st_ino
        || listedInode(s + "/inner", "sub") != innerListed)
        e.fixtureCheck = "the inode numbers of the nested tmpfs do not repeat those of the source";
    return e;
}

// A folder of the source bind-mounted elsewhere in it: the same folder
// twice, neither above the other, so both are walked.
Expected bindInsideLayout(Arena& a)
{
    Expected e;
    e.source = "S";
    a.folder("S");
    a.tmpfs("S");
    for (const char* f : {"S/a", "S/a/x", "S/a/x/deeper", "S/b", "S/b/y"})
        a.folder(f);
    for (const char* f : {"S/s.txt", "S/a/x/x.txt", "S/a/x/deeper/d.txt"})
        a.file(f);
    a.link(a.path("S"), "S/a/x/up");
    a.bind("S/a/x", "S/b/y");
    if (!a.ok())
        return e;

    e.events = {"S", "a", "x", "deeper", "b", "y", "deeper"};
    expectCopies(e, "S", {"s.txt"});
    expectCopies(e, "S/a/x", {"x.txt"});
    expectCopies(e, "S/a/x/deeper", {"d.txt"});

    const struct stat x = statOf(a.path("S/a/x"));
    const struct stat y = statOf(a.path("S/b/y"));
    if (x.st_dev != y.st_dev || x.st_ino != y.st_ino || listedInode(a.path("S/b"), "y") == y.st_ino)
        e.fixtureCheck = "the bind mount does not show the same folder under a number of its own";
    return e;
}

// A folder beside the source, on another file system, bind-mounted into it;
// links in it lead back to the source and to the mounted folder itself.
Expected bindOfSiblingLayout(Arena& a)
{
    Expected e;
    e.source = "S";
    for (const char* f : {"S", "O", "O/sub"})
        a.folder(f);
    a.tmpfs("S");
    for (const char* f : {"S/c", "S/c/o"})
        a.folder(f);
    for (const char* f : {"S/s.txt", "O/o.txt", "O/sub/os.txt"})
        a.file(f);
    a.link(a.path("S"), "O/back");
    a.link("..", "O/sub/up");
    a.bind("O", "S/c/o");
    if (!a.ok())
        return e;

    e.events = {"S", "c", "o", "sub"};
    expectCopies(e, "S", {"s.txt"});
    expectCopies(e, "O", {"o.txt"});
    expectCopies(e, "O/sub", {"os.txt"});

    const struct stat o = statOf(a.path("S/c/o"));
    if (o.st_dev == statOf(a.path("S")).st_dev || listedInode(a.path("S/c"), "o") == o.st_ino)
        e.fixtureCheck = "the bind mount is not on a file system of its own";
    return e;
}

// An overlay whose lower layer, a tmpfs, holds a wide level: W with 200
// folders of a file each.
Expected wideOverlayLayout(Arena& a, const QByteArray& image)
{
    Expected e;
    e.source = "merged";
    for (const char* f : {"lower", "upperfs", "merged"})
        a.folder(f);
    a.tmpfs("lower");
    a.folder("lower/W");
    e.events = {"merged", "W"};
    for (int i = 0; i < 200; ++i) {
        const QByteArray name = 'w' + QByteArray::number(i).rightJustified(3, '0');
        a.folder("lower/W/" + name);
        a.file("lower/W/" + name + '/' + name + ".txt");
        e.events.push_back(name.toStdString());
        expectCopies(e, "lower/W/" + name, {name + ".txt"});
    }
    a.ext4("upperfs", image);
    a.folder("upperfs/upper");
    a.folder("upperfs/work");
    a.overlay("lower", "upperfs/upper", "upperfs/work", "merged");
    if (!a.ok())
        return e;
    const ino_t before = statOf(a.path("merged/W/w199")).st_ino;
    dropUnusedInodes();
    if (statOf(a.path("merged/W/w199")).st_ino == before)
        e.fixtureCheck = "the overlay keeps the inode numbers of its folders when the kernel drops them";
    return e;
}

// What the copy layer writes to its debug log while a test listens.
class DebugLines {
public:
    DebugLines() { orvanta::fs::setDebugSink(keep); }
    ~DebugLines()
    {
        orvanta::fs::setDebugSink(nullptr);
        lines().clear();
    }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;

    bool anyContains(const QByteArray& text) const
    {
        const std::lock_guard lock(mutex());
        return std::any_of(lines().begin(), lines().end(), [&](const QByteArray& line) { return line.contains(text); });
    }
    QByteArray all() const
    {
        const std::lock_guard lock(mutex());
        return lines().join('\n');
    }

private:
    static void keep(std::string_view line)
    {
        const std::lock_guard lock(mutex());
        lines().append(QByteArray(line.data(), qsizetype(line.size())));
    }
    static QByteArrayList& lines()
    {
        static QByteArrayList kept;
        return kept;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
};

// Everything below `path` as snapshot() has it, with the permission bits of
// every item.
QMap<QByteArray, QByteArray> snapshotWithModes(const QByteArray& path)
{
    QMap<QByteArray, QByteArray> items = snapshot(path);
    for (auto it = items.begin(); it != items.end(); ++it) {
        struct stat st {};
        ::lstat((it.key().isEmpty() ? path : path + '/' + it.key()).constData(), &st);
        it.value() += " mode " + QByteArray::number(st.st_mode & 07777, 8);
    }
    return items;
}

// Folders of the user's that a clean-up must never touch: U beside the
// destination, V on a file system of its own; both with a file and a
// sub-folder holding another.
void userFolders(Arena& a)
{
    a.folder("U");
    a.file("U/u1.txt");
    a.folder("U/deep");
    a.file("U/deep/u2.txt");
    a.folder("V");
    a.tmpfs("V");
    a.file("V/v1.txt");
    a.folder("V/deep");
    a.file("V/deep/v2.txt");
}

QByteArrayList sortedKeys(const QMap<QByteArray, QByteArray>& items)
{
    return items.keys();
}

// RLIMIT_NOFILE lowered for the life of the object.
class LowDescriptorLimit {
public:
    explicit LowDescriptorLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        struct rlimit low = old_;
        low.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    LowDescriptorLimit(const LowDescriptorLimit&) = delete;
    LowDescriptorLimit& operator=(const LowDescriptorLimit&) = delete;

private:
    struct rlimit old_ {};
};

} // namespace

// Sub-trees on other mounts inside the source: an overlay whose layers are
// on two file systems (without xino its folders are listed with the inode
// numbers of their layers, which other folders of the overlay have as their
// own), tmpfs mounted inside a tmpfs (inode numbers start again on every
// mount), and bind mounts. Each is walked and collected in full, in the
// order of a walk by one thread; only links to an ancestor end.
class MountsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void subTreesOnOtherMountsAreWalked_data();
    void subTreesOnOtherMountsAreWalked();
    void overlayFoldersOpenedAgainAfterTheKernelForgotThem_data();
    void overlayFoldersOpenedAgainAfterTheKernelForgotThem();
    void staleTemporaryLeavesWhatIsNotTheProgramsInPlace_data();
    void staleTemporaryLeavesWhatIsNotTheProgramsInPlace();
    void failedFolderCopyLeavesWhatIsNotTheProgramsInPlace_data();
    void failedFolderCopyLeavesWhatIsNotTheProgramsInPlace();

private:
    void walkAndCompare(Arena& arena, const Expected& expected, unsigned walkers,
                        std::function<void(const std::string&)> onSearching = {});

    QString privateMountsError_;
    QTemporaryDir images_;
    QByteArray upperImage_;
    QString imageError_;
};

void MountsTest::initTestCase()
{
    if (::geteuid() != 0)
        privateMountsError_ = QStringLiteral("mounting needs root");
    else if (!SmallVolume::keepMountsPrivate())
        privateMountsError_ = QStringLiteral("cannot have mounts of this process's own (CLONE_NEWNS): %1")
                                  .arg(QString::fromLocal8Bit(std::strerror(errno)));
    upperImage_ = QFile::encodeName(images_.filePath("upper.img"));
    if (privateMountsError_.isEmpty())
        imageError_ = SmallVolume::makeExt4Image(upperImage_, "-N 64");
}

void MountsTest::subTreesOnOtherMountsAreWalked_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<unsigned>("walkers");
    const std::pair<Layout, const char*> layouts[] = {
        {Layout::OverlayAsSource, "overlay without xino as the source"},
        {Layout::OverlayInsideSource, "overlay without xino inside the source"},
        {Layout::TmpfsInTmpfs, "tmpfs inside a tmpfs source"},
        {Layout::BindInside, "bind mount of a folder of the source"},
        {Layout::BindOfSibling, "bind mount of a folder beside the source"},
    };
    for (const auto& [layout, name] : layouts)
        for (unsigned walkers : {1u, 2u, 16u})
            QTest::addRow("%s, %u walkers", name, walkers) << int(layout) << walkers;
}

void MountsTest::subTreesOnOtherMountsAreWalked()
{
    QFETCH(int, layout);
    QFETCH(unsigned, walkers);
    if (!privateMountsError_.isEmpty())
        QSKIP(qPrintable(privateMountsError_));

    Arena arena;
    Expected expected;
    switch (Layout(layout)) {
    case Layout::OverlayAsSource:
    case Layout::OverlayInsideSource:
        if (!imageError_.isEmpty())
            QSKIP(qPrintable(imageError_));
        expected = overlayLayout(arena, upperImage_, Layout(layout) == Layout::OverlayInsideSource);
        break;
    case Layout::TmpfsInTmpfs:
        expected = nestedTmpfsLayout(arena);
        break;
    case Layout::BindInside:
        expected = bindInsideLayout(arena);
        break;
    case Layout::BindOfSibling:
        expected = bindOfSiblingLayout(arena);
        break;
    }
    if (!arena.skip.isEmpty())
        QSKIP(qPrintable(arena.skip));
    walkAndCompare(arena, expected, walkers);
}

// An overlay without xino numbers its folders afresh whenever the kernel has
// let go of them: one that the walk closed to stay within its descriptors
// and opens again later has another inode number then. The walkers read a
// wide level far ahead of the copying; then the kernel drops its unused
// inodes (as under memory pressure) before the copying thread comes to them.
void MountsTest::overlayFoldersOpenedAgainAfterTheKernelForgotThem_data()
{
    QTest::addColumn<unsigned>("walkers");
    for (unsigned walkers : {1u, 2u, 16u})
        QTest::addRow("%u walkers", walkers) << walkers;
}

void MountsTest::overlayFoldersOpenedAgainAfterTheKernelForgotThem()
{
    QFETCH(unsigned, walkers);
    if (!privateMountsError_.isEmpty())
        QSKIP(qPrintable(privateMountsError_));
    if (!imageError_.isEmpty())
        QSKIP(qPrintable(imageError_));
    if (::access("/proc/sys/vm/drop_caches", W_OK) != 0)
        QSKIP("cannot make the kernel drop its unused inodes (/proc/sys/vm/drop_caches)");

    Arena arena;
    const Expected expected = wideOverlayLayout(arena, upperImage_);
    if (!arena.skip.isEmpty())
        QSKIP(qPrintable(arena.skip));
    // Few descriptors for the walk, so that most folders read ahead are closed again.
    LowDescriptorLimit limit(64);
    walkAndCompare(arena, expected, walkers, [](const std::string& folder) {
        if (folder == "w000") {
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the walkers read ahead
            dropUnusedInodes();
        }
    });
}

namespace {

// What a killed run's temporary holds besides its partial copy.
enum class Stale {
    TmpfsInside,     // a tmpfs with files, mounted on a folder of it
    BindSameVolume,  // U, on the destination's file system, bind-mounted on a folder of it
    BindOtherVolume, // V bind-mounted on a folder of it
    BindReadOnly,    // U made read-only, bind-mounted in a read-only folder of it
    BindOnItself,    // U bind-mounted on the temporary itself
    BindOfFile,      // a file of U bind-mounted on a file of it
    AbsoluteLink,    // a link to U
    RelativeLink,    // a link to U by a relative path
    LinkAsTemporary, // no folder: the temporary's name is a link to U
};

} // namespace

void MountsTest::staleTemporaryLeavesWhatIsNotTheProgramsInPlace_data()
{
    QTest::addColumn<int>("stale");
    QTest::addColumn<QByteArray>("watched");     // below the arena: what must stay as it is; "T" is the temporary
    QTest::addColumn<QByteArray>("leftInPlace"); // below the temporary, told in the debug log; null: nothing is
    QTest::addColumn<QByteArrayList>("remains"); // of the temporary once everything is unmounted

    // The killed run left T/p.txt, T/sub/q.txt, T/sub/m and T/sub/deeper/r.txt.
    const QByteArrayList upToM{"", "sub", "sub/m"};
    const QByteArrayList everything{"", "p.txt", "sub", "sub/deeper", "sub/deeper/r.txt", "sub/m", "sub/q.txt"};
    QTest::newRow("tmpfs mounted inside")
        << int(Stale::TmpfsInside) << QByteArray("T/sub/m") << QByteArray("sub/m") << upToM;
    QTest::newRow("folder of the same file system bind-mounted inside")
        << int(Stale::BindSameVolume) << QByteArray("U") << QByteArray("sub/m") << upToM;
    QTest::newRow("folder of another file system bind-mounted inside")
        << int(Stale::BindOtherVolume) << QByteArray("V") << QByteArray("sub/m") << upToM;
    QTest::newRow("read-only folder bind-mounted in a read-only folder")
        << int(Stale::BindReadOnly) << QByteArray("U") << QByteArray("sub/m") << upToM;
    QTest::newRow("folder bind-mounted on the temporary itself")
        << int(Stale::BindOnItself) << QByteArray("U") << QByteArray("") << everything;
    QTest::newRow("file bind-mounted on a file inside")
        << int(Stale::BindOfFile) << QByteArray("U") << QByteArray("sub/q.txt")
        << QByteArrayList{"", "sub", "sub/q.txt"};
    QTest::newRow("link to a folder") << int(Stale::AbsoluteLink) << QByteArray("U") << QByteArray()
                                      << QByteArrayList{};
    QTest::newRow("relative link to a folder")
        << int(Stale::RelativeLink) << QByteArray("U") << QByteArray() << QByteArrayList{};
    QTest::newRow("the temporary's name a link to a folder")
        << int(Stale::LinkAsTemporary) << QByteArray("U") << QByteArray("") << QByteArrayList{""};
}

// A run killed while it filled the hidden temporary of a folder copy leaves
// it behind; before the next run into that destination, something of the
// user's is mounted in it, or a link in it leads to a folder of the user's.
// That run removes the temporary but nothing that the program did not make:
// it crosses no mount and follows no link, and says in its debug log what it
// left in place.
void MountsTest::staleTemporaryLeavesWhatIsNotTheProgramsInPlace()
{
    QFETCH(int, stale);
    QFETCH(QByteArray, watched);
    QFETCH(QByteArray, leftInPlace);
    QFETCH(QByteArrayList, remains);
    if (!privateMountsError_.isEmpty())
        QSKIP(qPrintable(privateMountsError_));

    Arena a;
    userFolders(a);
    for (const char* f : {"S", "S/pack", "S/pack/sub", "dest"})
        a.folder(f);
    for (const char* f : {"S/a.txt", "S/pack/p.txt", "S/pack/sub/q.txt"})
        a.file(f);
    const QByteArray tmpName = QByteArray::fromStdString(orvanta::fs::temporaryName());
    const QByteArray t = "dest/" + tmpName;
    if (Stale(stale) == Stale::LinkAsTemporary) {
        a.link(a.path("U"), t);
    } else {
        for (const QByteArray& f : {t, t + "/sub", t + "/sub/m", t + "/sub/deeper"})
            a.folder(f);
        for (const QByteArray& f : {t + "/p.txt", t + "/sub/q.txt", t + "/sub/deeper/r.txt"})
            a.file(f);
    }
    switch (Stale(stale)) {
    case Stale::TmpfsInside:
        a.tmpfs(t + "/sub/m");
        a.file(t + "/sub/m/m1.txt");
        a.folder(t + "/sub/m/deep");
        a.file(t + "/sub/m/deep/m2.txt");
        break;
    case Stale::BindSameVolume:
        a.bind("U", t + "/sub/m");
        break;
    case Stale::BindOtherVolume:
        a.bind("V", t + "/sub/m");
        break;
    case Stale::BindReadOnly:
        a.bind("U", t + "/sub/m");
        for (const QByteArray& f : {QByteArray("U/deep"), QByteArray("U"), t + "/sub"})
            if (a.ok() && ::chmod(a.path(f).constData(), 0555) != 0)
                a.failed = "read-only " + f;
        break;
    case Stale::BindOnItself:
        a.bind("U", t);
        break;
    case Stale::BindOfFile:
        a.bind("U/u1.txt", t + "/sub/q.txt");
        break;
    case Stale::AbsoluteLink:
        a.link(a.path("U"), t + "/sub/toU");
        break;
    case Stale::RelativeLink:
        a.link("../../../U", t + "/sub/toU");
        break;
    case Stale::LinkAsTemporary:
        break;
    }
    if (!a.skip.isEmpty())
        QSKIP(qPrintable(a.skip));
    QVERIFY2(a.failed.isEmpty(), "cannot make the " + a.failed);
    const QByteArray watchedPath = a.path(watched.replace("T", t));
    const QMap<QByteArray, QByteArray> before = snapshotWithModes(watchedPath);
    QVERIFY(before.size() >= 4);

    DebugLines log;
    const collectrun::Outcome outcome = collectrun::run(
        QFile::decodeName(a.path("S")), QFile::decodeName(a.path("dest")), QStringLiteral("a.txt\npack"));
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.status, CollectText::finished);
    QCOMPARE(snapshot(a.path("dest/pack")), snapshot(a.path("S/pack")));
    QCOMPARE(snapshotWithModes(watchedPath), before);
    if (!leftInPlace.isNull()) {
        const QByteArray told = tmpName + (leftInPlace.isEmpty() ? "" : '/' + leftInPlace) + " in place";
        QVERIFY2(log.anyContains(told), log.all().constData());
    }

    a.unmountAll();
    QCOMPARE(sortedKeys(snapshot(a.path(t))), remains);
    QCOMPARE(collectrun::rawEntries(a.path("dest")).size(), qsizetype(remains.isEmpty() ? 2 : 3));
}

namespace {

// What is made in a folder copy under way, just before it fails.
enum class InCopy {
    TmpfsInside,     // a tmpfs with a file, mounted on a folder of the copy
    BindSameVolume,  // U bind-mounted on a folder of the copy
    BindOtherVolume, // V bind-mounted on a folder of the copy
    LinkCopied,      // nothing: the folder copied holds a link to U
};

} // namespace

void MountsTest::failedFolderCopyLeavesWhatIsNotTheProgramsInPlace_data()
{
    QTest::addColumn<int>("inCopy");
    QTest::addColumn<QByteArray>("watched"); // below the arena; "T" is the temporary of the copy
    QTest::newRow("tmpfs mounted inside") << int(InCopy::TmpfsInside) << QByteArray("T/a");
    QTest::newRow("folder of the same file system bind-mounted inside")
        << int(InCopy::BindSameVolume) << QByteArray("U");
    QTest::newRow("folder of another file system bind-mounted inside")
        << int(InCopy::BindOtherVolume) << QByteArray("V");
    QTest::newRow("link to a folder copied") << int(InCopy::LinkCopied) << QByteArray("U");
}

// A folder copy that fails (here because the folder changes while it is
// copied) is removed the same way: something mounted in its temporary
// meanwhile, or a folder a link copied in it leads to, stays as it is.
void MountsTest::failedFolderCopyLeavesWhatIsNotTheProgramsInPlace()
{
    QFETCH(int, inCopy);
    QFETCH(QByteArray, watched);
    if (!privateMountsError_.isEmpty())
        QSKIP(qPrintable(privateMountsError_));

    Arena a;
    userFolders(a);
    for (const char* f : {"S", "S/pack", "S/pack/a", "S/pack/b", "dest"})
        a.folder(f);
    for (const char* f : {"S/pack/p.txt", "S/pack/a/a1.txt", "S/pack/a/a2.txt", "S/pack/b/b1.txt"})
        a.file(f);
    a.link(a.path("U"), "S/pack/a/toU");
    if (!a.skip.isEmpty())
        QSKIP(qPrintable(a.skip));
    QVERIFY2(a.failed.isEmpty(), "cannot make the " + a.failed);

    // On the copy's first file in "a": the mount on the copy of "a", and a
    // change to the source's "a", which makes the copy fail as it leaves "a".
    QByteArray temporary; // below the arena
    QMap<QByteArray, QByteArray> before;
    ItemHook hook([&](int fd, int) {
        const QByteArray made = ItemHook::pathOf(fd);
        if (!temporary.isEmpty() || !ItemHook::isFile(fd) || !made.contains(".part/a/"))
            return;
        temporary = made.mid(a.dir.path().size() + 1, made.indexOf(".part/") + 5 - a.dir.path().size() - 1);
        const QByteArray copyOfA = temporary + "/a";
        if (InCopy(inCopy) == InCopy::TmpfsInside) {
            a.tmpfs(copyOfA);
            a.file(copyOfA + "/m1.txt");
            a.folder(copyOfA + "/deep");
            a.file(copyOfA + "/deep/m2.txt");
        } else if (InCopy(inCopy) != InCopy::LinkCopied) {
            a.bind(InCopy(inCopy) == InCopy::BindSameVolume ? "U" : "V", copyOfA);
        }
        a.file("S/pack/a/added.txt");
        before = snapshotWithModes(a.path(QByteArray(watched).replace("T", temporary)));
    });

    DebugLines log;
    RecordingObserver observer({"pack"}, a.path("dest").toStdString());
    orvanta::fs::Copier copier;
    copier.setDurability(ItemHook::durability());
    orvanta::fs::TreeWalk walk(observer, copier);
    walk.run(a.path("S").toStdString());
    copier.finish();
    if (!a.skip.isEmpty())
        QSKIP(qPrintable(a.skip));
    QVERIFY2(a.failed.isEmpty(), "cannot make the " + a.failed);
    QVERIFY(!temporary.isEmpty());

    const orvanta::fs::Account& account = copier.account();
    QCOMPARE(account.notCopied.size(), std::size_t(1));
    QCOMPARE(account.notCopied[0].path, std::string("pack"));
    QCOMPARE(orvanta::fs::reasonName(account.notCopied[0].reason), "Changed");
    QVERIFY(before.size() >= 3);
    QCOMPARE(snapshotWithModes(a.path(QByteArray(watched).replace("T", temporary))), before);
    a.unmountAll();
    if (InCopy(inCopy) == InCopy::LinkCopied) {
        QCOMPARE(collectrun::rawEntries(a.path("dest")), QByteArrayList{});
    } else {
        QVERIFY2(log.anyContains(temporary.mid(5) + "/a in place: a mount point"), log.all().constData());
        QCOMPARE(collectrun::rawEntries(a.path("dest")), QByteArrayList{temporary.mid(5)});
        QCOMPARE(collectrun::rawEntries(a.path(temporary)), QByteArrayList{"a"}); // the rest is gone
    }
}

void MountsTest::walkAndCompare(Arena& arena, const Expected& expected, unsigned walkers,
                                std::function<void(const std::string&)> onSearching)
{
    QVERIFY2(arena.failed.isEmpty(), "cannot make the " + arena.failed);
    QVERIFY2(expected.fixtureCheck.isEmpty(), expected.fixtureCheck.constData());
    const QByteArray dst = arena.path("dest");
    QVERIFY(::mkdir(dst.constData(), 0755) == 0);

    std::vector<std::string> names;
    for (const QByteArray& name : expected.copies.keys())
        names.push_back(name.toStdString());
    RecordingObserver observer(names, dst.toStdString());
    observer.onSearching = std::move(onSearching);
    orvanta::fs::Copier copier;
    orvanta::fs::TreeWalk walk(observer, copier, walkers);
    walk.run(arena.path(expected.source).toStdString());
    copier.finish();

    QCOMPARE(joined(observer.events), joined(expected.events));
    QCOMPARE(walk.foldersSearched(), expected.events.size());
    QVERIFY(walk.completed());
    QVERIFY2(walk.foldersNotSearched().empty(), ("not searched: " + paths(walk.foldersNotSearched())).constData());
    QVERIFY2(walk.itemsNotCopied().empty(), ("not copied: " + paths(walk.itemsNotCopied())).constData());
    QVERIFY(walk.namesNotFound().empty());
    QCOMPARE(collectrun::rawEntries(dst), expected.copies.keys());
    for (auto it = expected.copies.begin(); it != expected.copies.end(); ++it)
        QCOMPARE(snapshot(dst + '/' + it.key()), snapshot(arena.path(it.value())));
}

QTEST_GUILESS_MAIN(MountsTest)
#include "tst_mounts.moc"
