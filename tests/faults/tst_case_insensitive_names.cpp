#include "account_text.h"
#include "child_process.h"
#include "slowfs_program.h"
#include "fs/copy/claim_journal.h"
#include "fs/copy/copier.h"
#include "fs/copy/name_claim.h"
#include "fs/walk/tree_walk.h"
#include "recording_observer.h"
#include "spelled_names.h"

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

using spelled::composed;
using spelled::decomposed;
using Files = QMap<QByteArray, QByteArray>;
Q_DECLARE_METATYPE(orvanta::fs::TreeWalk::Staging)

// Folders whose lookups ignore case (as on FAT volumes and SMB shares), at
// the source's top and below an ordinary folder: orvanta-slowfs
// --ignore-case mirrors a folder so. A typed name reaches an item spelled
// in another case there, which keeps its own name and is copied once
// however many spellings reach it; on the ordinary folders around it, a name
// in another case reaches nothing.
class CaseInsensitiveNamesTest : public QObject {
    Q_OBJECT

private slots:
    void matchesWhatTheFolderResolves_data();
    void matchesWhatTheFolderResolves();
    void itemNumberedAnewForEachName();
    void destinationIgnoringCaseTakesOneCopyOfAName_data();
    void destinationIgnoringCaseTakesOneCopyOfAName();
    void copiesOntoAShareLeaveNothingHidden_data();
    void copiesOntoAShareLeaveNothingHidden();
    void copiesOntoAShareGoInFewWrites_data();
    void copiesOntoAShareGoInFewWrites();
    void abandonedClaimIsClearedNeverTakenForACopy_data();
    void abandonedClaimIsClearedNeverTakenForACopy();
    void unfinishedCopyUnderItsNameIsClearedNeverTakenForACopy_data();
    void unfinishedCopyUnderItsNameIsClearedNeverTakenForACopy();
    void killedWhileCopyingOntoAShareLeavesNoShortName_data();
    void killedWhileCopyingOntoAShareLeavesNoShortName();
    void fileChangedMidCopyOnACachingShareIsNeverPublishedTorn_data();
    void fileChangedMidCopyOnACachingShareIsNeverPublishedTorn();
};

namespace {

// The mirror of `source` at `target`, its lookups ignoring case, undone with
// the object. Where FUSE cannot be used, `skip` says why.
class CaseInsensitiveMount {
public:
    // `options`: more of orvanta-slowfs's options.
    CaseInsensitiveMount(const QByteArray& source, const QByteArray& target, const QByteArrayList& options = {})
        : target_(target)
    {
        skip_ = slowfsUnusable();
        if (!skip_.isEmpty())
            return;
        const QString program = QStringLiteral(ORVANTA_SLOWFS);
        // The mount is made before the server leaves for the background.
        ChildProcess server;
        const QByteArrayList arguments = QByteArrayList{QFile::encodeName(program), "--ignore-case", "--delay-ms", "0"}
            + options + QByteArrayList{source, target};
        if (!server.start(arguments) || !server.wait(60'000) || !server.exitedNormally || server.exitCode != 0) {
            skip_ = QStringLiteral("cannot mount a FUSE file system: %1").arg(QString::fromLocal8Bit(server.errors));
            return;
        }
        struct statfs sfs {};
        mounted_ = ::statfs(target.constData(), &sfs) == 0 && sfs.f_type == 0x65735546;
        if (!mounted_)
            skip_ = QStringLiteral("orvanta-slowfs left no FUSE mount");
    }
    ~CaseInsensitiveMount()
    {
        ChildProcess unmount;
        if (mounted_ && unmount.start({"fusermount3", "-u", "-z", target_}))
            unmount.wait(60'000);
    }
    CaseInsensitiveMount(const CaseInsensitiveMount&) = delete;
    CaseInsensitiveMount& operator=(const CaseInsensitiveMount&) = delete;

    const QString& skip() const { return skip_; }

private:
    QByteArray target_;
    QString skip_;
    bool mounted_ = false;
};

// A source, and a destination mount with the folder that backs it.
struct DestinationFolders {
    QTemporaryDir dir;
    QByteArray top = QFile::encodeName(dir.path());
    QByteArray src = top + "/R";
    QByteArray backing = top + "/backing";
    QByteArray dst = top + "/dest";
    bool made = dir.isValid() && ::mkdir(src.constData(), 0755) == 0 && ::mkdir(backing.constData(), 0755) == 0
        && ::mkdir(dst.constData(), 0755) == 0;
};

// `size` bytes no two MiB of which are alike.
QByteArray patterned(qsizetype size)
{
    QByteArray data(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 7919) >> 5);
    return data;
}

// The destination a test copies into: the ordinary folder, or (with
// `shareOptions`) the share mounted over it, kept in `mount`.
QByteArray destinationFolder(const DestinationFolders& folders, const QByteArrayList& shareOptions,
                             std::optional<CaseInsensitiveMount>& mount)
{
    if (shareOptions.isEmpty())
        return folders.backing;
    mount.emplace(folders.backing, folders.dst, shareOptions);
    return folders.dst;
}

// Each hit copied by the copier, and each staged ahead of it.
void addStagingRows()
{
    QTest::addColumn<orvanta::fs::TreeWalk::Staging>("staging");
    QTest::newRow("copied by the copier") << orvanta::fs::TreeWalk::Staging::Never;
    QTest::newRow("staged ahead") << orvanta::fs::TreeWalk::Staging::Always;
}

} // namespace

void CaseInsensitiveNamesTest::matchesWhatTheFolderResolves_data()
{
    QTest::addColumn<QByteArray>("mountAt");        // below the source ("": the source itself)
    QTest::addColumn<QByteArrayList>("onShare");    // files below the mount, each holding "share/" and its path
    QTest::addColumn<QByteArrayList>("onOrdinary"); // files of the ordinary folders, each holding its path
    QTest::addColumn<QByteArrayList>("typed");
    QTest::addColumn<Files>("copies"); // the destination's files, with their content
    QTest::addColumn<QByteArrayList>("notFound");
    QTest::addColumn<QByteArrayList>("variants"); // "item <- typed, …"

    const QString cafe = QStringLiteral("Caf\u00e9.txt");
    const QByteArray cafeD = decomposed(cafe);
    const QByteArray upperCafeC = composed(cafe.toUpper());

    QTest::newRow("the source itself, three spellings of one file")
        << QByteArray() << QByteArrayList{"README.TXT", "other.txt"} << QByteArrayList{}
        << QByteArrayList{"readme.txt", "README.TXT", "ReadMe.Txt"} << Files{{"README.TXT", "share/README.TXT"}}
        << QByteArrayList{} << QByteArrayList{"README.TXT <- readme.txt, ReadMe.Txt"};
    QTest::newRow("the source itself, none typed as listed")
        << QByteArray() << QByteArrayList{"README.TXT"} << QByteArrayList{}
        << QByteArrayList{"ReadMe.Txt", "readme.txt"} << Files{{"README.TXT", "share/README.TXT"}} << QByteArrayList{}
        << QByteArrayList{"README.TXT <- ReadMe.Txt, readme.txt"};
    QTest::newRow("below an ordinary folder, beside a file in another case")
        << QByteArray("plain/share") << QByteArrayList{"README.TXT"} << QByteArrayList{"plain/Other.TXT"}
        << QByteArrayList{"readme.txt", "other.txt"} << Files{{"README.TXT", "share/README.TXT"}}
        << QByteArrayList{"other.txt"} << QByteArrayList{"plain/share/README.TXT <- readme.txt"};
    QTest::newRow("deep inside the share")
        << QByteArray("plain/share") << QByteArrayList{"Sub/Inner/Deep.Txt"} << QByteArrayList{"plain/x.txt"}
        << QByteArrayList{"DEEP.TXT"} << Files{{"Deep.Txt", "share/Sub/Inner/Deep.Txt"}} << QByteArrayList{}
        << QByteArrayList{"plain/share/Sub/Inner/Deep.Txt <- DEEP.TXT"};
    QTest::newRow("a folder in another case, copied whole under its own name")
        << QByteArray("plain/share") << QByteArrayList{"Docs/a.txt", "Docs/b.txt"} << QByteArrayList{}
        << QByteArrayList{"docs"} << Files{{"Docs/a.txt", "share/Docs/a.txt"}, {"Docs/b.txt", "share/Docs/b.txt"}}
        << QByteArrayList{} << QByteArrayList{"plain/share/Docs <- docs"};
    QTest::newRow("a share and an ordinary folder, each with its own spelling: one copy")
        << QByteArray("a-share") << QByteArrayList{"README.TXT"} << QByteArrayList{"b/readme.txt", "b/Readme.txt"}
        << QByteArrayList{"readme.txt"} << Files{{"README.TXT", "share/README.TXT"}} << QByteArrayList{}
        << QByteArrayList{"a-share/README.TXT <- readme.txt"};
    QTest::newRow("case and Unicode form together")
        << QByteArray("plain/share") << QByteArrayList{cafeD} << QByteArrayList{} << QByteArrayList{upperCafeC}
        << Files{{cafeD, "share/" + cafeD}} << QByteArrayList{}
        << QByteArrayList{"plain/share/" + cafeD + " <- " + upperCafeC};
    QTest::newRow("no item of that name in any case")
        << QByteArray("plain/share") << QByteArrayList{"README.TXT"} << QByteArrayList{"plain/README.md"}
        << QByteArrayList{"readme.text", "README"} << Files{} << QByteArrayList{"readme.text", "README"}
        << QByteArrayList{};
}

void CaseInsensitiveNamesTest::matchesWhatTheFolderResolves()
{
    QFETCH(QByteArray, mountAt);
    QFETCH(QByteArrayList, onShare);
    QFETCH(QByteArrayList, onOrdinary);
    QFETCH(QByteArrayList, typed);
    QFETCH(Files, copies);
    QFETCH(QByteArrayList, notFound);
    QFETCH(QByteArrayList, variants);

    QTemporaryDir dir;
    const QByteArray top = QFile::encodeName(dir.path());
    const QByteArray src = top + "/R";
    const QByteArray shared = top + "/shared";
    const QByteArray mountPoint = mountAt.isEmpty() ? src : src + '/' + mountAt;
    QVERIFY(::mkdir(src.constData(), 0755) == 0 && ::mkdir(shared.constData(), 0755) == 0);
    for (const QByteArray& path : onShare)
        QVERIFY(spelled::writeFile(shared + '/' + path, "share/" + path));
    for (const QByteArray& path : onOrdinary)
        QVERIFY(spelled::writeFile(src + '/' + path, path));
    QVERIFY(QDir().mkpath(QFile::decodeName(mountPoint)));

    CaseInsensitiveMount mount(shared, mountPoint);
    if (!mount.skip().isEmpty())
        QSKIP(qPrintable(mount.skip()));

    // With the copying thread alone, and with walkers reading ahead.
    for (unsigned walkers : {1u, 2u, 16u}) {
        const QByteArray dst = top + "/dest" + QByteArray::number(walkers);
        QVERIFY(::mkdir(dst.constData(), 0755) == 0);
        RecordingObserver observer(spelled::strings(typed), dst.toStdString());
        orvanta::fs::Copier copier;
        orvanta::fs::TreeWalk walk(observer, copier, walkers, orvanta::fs::TreeWalk::Staging::Never);
        walk.run(src.toStdString());
        copier.finish();

        QVERIFY(walk.completed());
        QVERIFY(walk.foldersNotSearched().empty());
        QVERIFY(walk.itemsNotCopied().empty());
        QCOMPARE(spelled::files(dst), copies);
        QCOMPARE(spelled::byteArrays(walk.namesNotFound()), notFound);
        QCOMPARE(spelled::variantsText(walk.variantsReached()), variants);
    }
}

// A share whose server numbers an item anew for each name it is asked by (as
// servers built on libfuse's path API do): the item a typed name reaches is
// still known as the listed one, by its attributes.
void CaseInsensitiveNamesTest::itemNumberedAnewForEachName()
{
    QTemporaryDir dir;
    const QByteArray top = QFile::encodeName(dir.path());
    const QByteArray src = top + "/R";
    const QByteArray shared = top + "/shared";
    for (const QByteArray& folder : {src, shared, top + "/dest"})
        QVERIFY(::mkdir(folder.constData(), 0755) == 0);
    QVERIFY(spelled::writeFile(shared + "/README.TXT", "share"));
    QVERIFY(spelled::writeFile(shared + "/Sub/Photo.JPG", "photo"));
    CaseInsensitiveMount mount(shared, src, {"--inode-per-name"});
    if (!mount.skip().isEmpty())
        QSKIP(qPrintable(mount.skip()));
    struct stat typed {};
    struct stat listed {};
    QVERIFY(::stat((src + "/readme.txt").constData(), &typed) == 0
            && ::stat((src + "/README.TXT").constData(), &listed) == 0);
    QVERIFY2(typed.st_ino != listed.st_ino, "the share should number the item anew for each name");

    RecordingObserver observer(spelled::strings({"readme.txt", "photo.jpg"}), (top + "/dest").toStdString());
    orvanta::fs::Copier copier;
    orvanta::fs::TreeWalk walk(observer, copier, 2, orvanta::fs::TreeWalk::Staging::Never);
    walk.run(src.toStdString());
    copier.finish();

    QVERIFY(walk.completed());
    QCOMPARE(spelled::files(top + "/dest"), (Files{{"README.TXT", "share"}, {"Photo.JPG", "photo"}}));
    QVERIFY(walk.namesNotFound().empty());
}

void CaseInsensitiveNamesTest::destinationIgnoringCaseTakesOneCopyOfAName_data()
{
    addStagingRows();
}

// Into a destination that ignores case (a USB stick, a share), two items whose
// names differ only in case are one name: the first in walk order is copied,
// the second passed over like a repeated name, neither failed nor counted as
// already there.
void CaseInsensitiveNamesTest::destinationIgnoringCaseTakesOneCopyOfAName()
{
    QFETCH(orvanta::fs::TreeWalk::Staging, staging);
    const DestinationFolders folders;
    QVERIFY(folders.made);
    const QByteArray& src = folders.src;
    const QByteArray& backing = folders.backing;
    const QByteArray& dst = folders.dst;
    QVERIFY(spelled::writeFile(src + "/a/README.TXT", "a"));
    QVERIFY(spelled::writeFile(src + "/b/readme.txt", "b"));
    CaseInsensitiveMount mount(backing, dst, {"--writable"});
    if (!mount.skip().isEmpty())
        QSKIP(qPrintable(mount.skip()));

    RecordingObserver observer(spelled::strings({"README.TXT", "readme.txt"}), dst.toStdString());
    orvanta::fs::Copier copier;
    orvanta::fs::TreeWalk walk(observer, copier, 2, staging);
    walk.run(src.toStdString());
    copier.finish();

    const orvanta::fs::Account& account = copier.account();
    QVERIFY(walk.completed());
    QVERIFY(walk.itemsNotCopied().empty() && account.notCopied.empty());
    QCOMPARE(spelled::files(backing), (Files{{"README.TXT", "a"}}));
    QCOMPARE(account.copies.size(), std::size_t(1));
    QCOMPARE(account.copies[0].from, std::string("a/README.TXT"));
    QCOMPARE(account.passedOver.size(), std::size_t(1));
    QCOMPARE(account.passedOver[0].from, std::string("b/readme.txt"));
    QCOMPARE(account.passedOver[0].copiedFrom, std::string("a/README.TXT"));
    QCOMPARE(account.alreadyThere, std::uint64_t(0));
    QVERIFY(account.foundThere.empty());
}

void CaseInsensitiveNamesTest::copiesOntoAShareLeaveNothingHidden_data()
{
    QTest::addColumn<orvanta::fs::TreeWalk::Staging>("staging");
    QTest::addColumn<QByteArrayList>("shareOptions");
    QTest::addColumn<bool>("sourceOnShare");
    QTest::addColumn<bool>("stagedAhead"); // with staging: whether the copies are made ahead
    const QByteArrayList linking{"--writable"};
    const QByteArrayList noLinks{"--writable", "--refuse-links"};
    const auto never = orvanta::fs::TreeWalk::Staging::Never;
    const auto always = orvanta::fs::TreeWalk::Staging::Always;
    QTest::newRow("copied by the copier") << never << linking << false << false;
    QTest::newRow("staged ahead, published by a link") << always << linking << false << true;
    QTest::newRow("staged ahead, links refused: moved") << always << noLinks << false << true;
    // As through smbnetfs: no link, no rename that refuses to replace. The
    // copier writes each file under its name; from a share, copies staged
    // ahead are moved over placeholders.
    const QByteArrayList plainRename{"--writable", "--refuse-links", "--plain-rename"};
    QTest::newRow("copied by the copier, under the names") << never << plainRename << false << false;
    QTest::newRow("offered for staging, left to the copier") << always << plainRename << false << false;
    QTest::newRow("from a share, staged ahead, over placeholders") << always << plainRename << true << true;
}

// Onto a share, copies staged ahead are made in hidden folders of their own
// and published into the destination, by a link or, where links are refused,
// moved, and where no rename refuses to replace either, moved over a
// placeholder: every copy stands there under its name,
// a name the destination held is left alone, a second run finds every name
// there, and nothing hidden is left behind by either run.
void CaseInsensitiveNamesTest::copiesOntoAShareLeaveNothingHidden()
{
    QFETCH(orvanta::fs::TreeWalk::Staging, staging);
    const DestinationFolders folders;
    QVERIFY(folders.made);
    const QByteArray& src = folders.src;
    const QByteArray& backing = folders.backing;
    const QByteArray& dst = folders.dst;
    for (const char* path : {"a/one.txt", "b/two.txt", "c/one.txt", "d/three.txt", "e/f/four.txt"})
        QVERIFY(spelled::writeFile(src + "/" + path, path));
    QVERIFY(spelled::writeFile(backing + "/three.txt", "there before"));
    QFETCH(QByteArrayList, shareOptions);
    QFETCH(bool, sourceOnShare);
    QFETCH(bool, stagedAhead);
    CaseInsensitiveMount mount(backing, dst, shareOptions);
    if (!mount.skip().isEmpty())
        QSKIP(qPrintable(mount.skip()));
    const QByteArray sharedSrc = folders.top + "/shared";
    std::optional<CaseInsensitiveMount> sourceMount;
    if (sourceOnShare) {
        QVERIFY(::mkdir(sharedSrc.constData(), 0755) == 0);
        sourceMount.emplace(src, sharedSrc);
        if (!sourceMount->skip().isEmpty())
            QSKIP(qPrintable(sourceMount->skip()));
    }

    const Files expected{{"one.txt", "a/one.txt"},
                         {"two.txt", "b/two.txt"},
                         {"three.txt", "there before"},
                         {"four.txt", "e/f/four.txt"}};
    for (int round = 0; round < 2; ++round) {
        RecordingObserver observer(spelled::strings({"one.txt", "two.txt", "three.txt", "four.txt"}),
                                   dst.toStdString());
        orvanta::fs::Copier copier;
        {
            orvanta::fs::TreeWalk walk(observer, copier, 2, staging);
            walk.run((sourceOnShare ? sharedSrc : src).toStdString());
            copier.finish();
            QVERIFY(walk.completed());
            QVERIFY(walk.itemsNotCopied().empty());
            // Into the share's top folder too, copies were staged ahead: those
            // of the names found once, and that of one.txt where its first hit
            // in walk order was the one offered first; the name the
            // destination held was looked at ahead, not copied.
            if (stagedAhead && round == 0) {
                QVERIFY(walk.hitsStagedAhead() >= 3);
                QVERIFY(walk.hitsStagedAhead() <= 4);
            } else if (!stagedAhead) {
                QCOMPARE(walk.hitsStagedAhead(), std::uint64_t(0));
            }
        }
        const orvanta::fs::Account& account = copier.account();
        QVERIFY(account.notCopied.empty());
        QCOMPARE(account.copied, std::uint64_t(round == 0 ? 3 : 0));
        QCOMPARE(account.alreadyThere, std::uint64_t(round == 0 ? 1 : 4));
        QCOMPARE(spelled::files(backing), expected);
        const QStringList entries
            = QDir(QFile::decodeName(backing))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        QCOMPARE(entries.size(), 4); // no hidden folder or temporary
    }
}

void CaseInsensitiveNamesTest::copiesOntoAShareGoInFewWrites_data()
{
    addStagingRows();
}

// Onto a share every write is a request that waits for the server: the
// copies' data go in few large writes (64 KiB steps, as an in-kernel send
// between two file systems makes, took eight times the requests of 1 MiB
// writes, and a large file as many round trips one after another).
void CaseInsensitiveNamesTest::copiesOntoAShareGoInFewWrites()
{
    QFETCH(orvanta::fs::TreeWalk::Staging, staging);
    const DestinationFolders folders;
    QVERIFY(folders.made);
    const QByteArray data = patterned(4 << 20);
    QVERIFY(spelled::writeFile(folders.src + "/a/big.bin", data));
    QVERIFY(spelled::writeFile(folders.src + "/b/odd.bin", data.left((3 << 20) + 5)));
    const QByteArray stats = folders.top + "/share.stats";
    {
        CaseInsensitiveMount mount(folders.backing, folders.dst, {"--writable", "--stats", stats});
        if (!mount.skip().isEmpty())
            QSKIP(qPrintable(mount.skip()));
        RecordingObserver observer(spelled::strings({"big.bin", "odd.bin"}), folders.dst.toStdString());
        orvanta::fs::Copier copier;
        {
            orvanta::fs::TreeWalk walk(observer, copier, 2, staging);
            walk.run(folders.src.toStdString());
            copier.finish();
            QVERIFY(walk.completed());
        }
        QCOMPARE(copier.account().copied, std::uint64_t(2));
    }
    QCOMPARE(spelled::readFile(folders.backing + "/big.bin"), data);
    QCOMPARE(spelled::readFile(folders.backing + "/odd.bin"), data.left((3 << 20) + 5));
    // The server writes what it counted as it ends, once unmounted.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(QFile::decodeName(stats)), 30'000);
    long writes = -1;
    for (const QByteArray& line : spelled::readFile(stats).split('\n'))
        if (line.startsWith("write "))
            writes = line.split(' ').value(1).toLong();
    // 7 MiB in writes of a MiB, or of 128 KiB where the kernel takes no more
    // at once: at most 56 requests; in 64 KiB steps, 113.
    QVERIFY2(writes > 0 && writes <= 56, qPrintable(QStringLiteral("%1 writes").arg(writes)));
}

void CaseInsensitiveNamesTest::abandonedClaimIsClearedNeverTakenForACopy_data()
{
    QTest::addColumn<QByteArrayList>("shareOptions"); // none: an ordinary folder
    QTest::newRow("ordinary folder") << QByteArrayList{};
    QTest::newRow("share without links or a safe rename")
        << QByteArrayList{"--writable", "--refuse-links", "--plain-rename"};
}

// A run killed while it published over placeholders leaves them empty under
// their names. The next run into that destination removes each one that is
// still its empty placeholder, and copies the name as if it had never been
// claimed: a placeholder is never taken for a copy already there. One that
// another program filled meanwhile is theirs, and stays.
void CaseInsensitiveNamesTest::abandonedClaimIsClearedNeverTakenForACopy()
{
    QFETCH(QByteArrayList, shareOptions);
    const DestinationFolders folders;
    QVERIFY(folders.made);
    QVERIFY(spelled::writeFile(folders.src + "/a/x.txt", "from a"));
    QVERIFY(spelled::writeFile(folders.src + "/a/y.txt", "from a"));
    std::optional<CaseInsensitiveMount> mount;
    const QByteArray dst = destinationFolder(folders, shareOptions, mount);
    if (mount && !mount->skip().isEmpty())
        QSKIP(qPrintable(mount->skip()));
    {
        const orvanta::fs::UniqueFd destination = orvanta::fs::openFolder(dst.toStdString());
        QVERIFY(destination);
        for (const char* name : {"x.txt", "y.txt"}) {
            orvanta::fs::NameClaim claim;
            QCOMPARE(orvanta::fs::claimName(destination.get(), name, claim), orvanta::fs::Publication::Published);
        }
    }
    QVERIFY(spelled::writeFile(dst + "/y.txt", "another program's")); // it replaced the placeholder

    RecordingObserver observer(spelled::strings({"x.txt", "y.txt"}), dst.toStdString());
    orvanta::fs::Copier copier;
    orvanta::fs::TreeWalk walk(observer, copier, 2, orvanta::fs::TreeWalk::Staging::Never);
    walk.run(folders.src.toStdString());
    copier.finish();

    QCOMPARE(spelled::files(folders.backing), (Files{{"x.txt", "from a"}, {"y.txt", "another program's"}}));
    QCOMPARE(copier.account().copied, std::uint64_t(1));
    QCOMPARE(copier.account().alreadyThere, std::uint64_t(1)); // y.txt alone
    QVERIFY(copier.account().notCopied.empty());
}

void CaseInsensitiveNamesTest::unfinishedCopyUnderItsNameIsClearedNeverTakenForACopy_data()
{
    abandonedClaimIsClearedNeverTakenForACopy_data();
}

// A run killed while it wrote small files straight under their names leaves
// its journal and the names it claimed: one half written, one finished. The
// next run removes the unfinished one and copies it again, keeps the
// finished copy, and leaves alone what another program wrote under a claimed
// name later, and what stood there before the claim.
void CaseInsensitiveNamesTest::unfinishedCopyUnderItsNameIsClearedNeverTakenForACopy()
{
    QFETCH(QByteArrayList, shareOptions);
    const DestinationFolders folders;
    QVERIFY(folders.made);
    const QByteArray whole = patterned(64 * 1024);
    for (const char* name : {"half.bin", "done.bin", "later.bin", "before.bin"})
        QVERIFY(spelled::writeFile(folders.src + "/a/" + name, whole));
    std::optional<CaseInsensitiveMount> mount;
    const QByteArray dst = destinationFolder(folders, shareOptions, mount);
    if (mount && !mount->skip().isEmpty())
        QSKIP(qPrintable(mount->skip()));
    QVERIFY(spelled::writeFile(dst + "/before.bin", "there before"));
    struct timespec anHourAgo[2]{};
    ::clock_gettime(CLOCK_REALTIME, &anHourAgo[1]);
    anHourAgo[1].tv_sec -= 3600;
    anHourAgo[0] = anHourAgo[1];
    QVERIFY(::utimensat(AT_FDCWD, dst + "/before.bin", anHourAgo, 0) == 0);
    {
        const orvanta::fs::UniqueFd destination = orvanta::fs::openFolder(dst.toStdString());
        QVERIFY(destination);
        orvanta::fs::ClaimJournal journal;
        for (const char* name : {"half.bin", "done.bin", "later.bin", "before.bin"}) {
            struct stat source {};
            QVERIFY(::stat(folders.src + "/a/" + name, &source) == 0);
            QVERIFY(journal.claim(destination.get(), name, source));
            if (QByteArray(name) == "done.bin") {
                QVERIFY(spelled::writeFile(dst + "/done.bin", whole));
                const struct timespec times[2] = {source.st_atim, source.st_mtim};
                QVERIFY(::utimensat(AT_FDCWD, dst + "/done.bin", times, 0) == 0);
            } else if (QByteArray(name) != "before.bin") {
                QVERIFY(spelled::writeFile(dst + '/' + name, whole.left(1000)));
            }
        }
        // killed here, before.bin's claim not struck out yet: the journal stays
    }
    // Another program wrote later.bin a minute after the kill.
    QVERIFY(spelled::writeFile(dst + "/later.bin", "another program's"));
    struct timespec later[2]{};
    ::clock_gettime(CLOCK_REALTIME, &later[1]);
    later[1].tv_sec += 60;
    later[0] = later[1];
    QVERIFY(::utimensat(AT_FDCWD, dst + "/later.bin", later, 0) == 0);

    RecordingObserver observer(spelled::strings({"half.bin", "done.bin", "later.bin", "before.bin"}),
                               dst.toStdString());
    orvanta::fs::Copier copier;
    orvanta::fs::TreeWalk walk(observer, copier, 2, orvanta::fs::TreeWalk::Staging::Never);
    walk.run(folders.src.toStdString());
    copier.finish();

    QCOMPARE(spelled::files(folders.backing),
             (Files{{"before.bin", "there before"},
                    {"done.bin", whole},
                    {"half.bin", whole},
                    {"later.bin", "another program's"}}));
    QCOMPARE(copier.account().copied, std::uint64_t(1)); // half.bin
    QCOMPARE(copier.account().alreadyThere, std::uint64_t(3));
    QVERIFY(copier.account().notCopied.empty());
}

void CaseInsensitiveNamesTest::killedWhileCopyingOntoAShareLeavesNoShortName_data()
{
    QTest::addColumn<int>("afterMs");
    for (int ms : {150, 450, 900, 1500, 2400})
        QTest::addRow("killed after %d ms", ms) << ms;
}

// The program killed (SIGKILL) while it copies small files straight under
// their names and large ones over placeholders, onto a share without links
// or a safe rename. Whatever the kill left, the next run into the
// destination leaves every name whole, counts none that was short as there
// already, and leaves nothing hidden.
void CaseInsensitiveNamesTest::killedWhileCopyingOntoAShareLeavesNoShortName()
{
#ifndef COLLECT_JOB
    QSKIP("collect_job is not built");
#else
    QFETCH(int, afterMs);
    const DestinationFolders folders;
    QVERIFY(folders.made);
    Files expected;
    QByteArrayList typed;
    for (int i = 0; i < 120; ++i) {
        const QByteArray name = "s" + QByteArray::number(i) + ".bin";
        const QByteArray data = patterned(8 * 1024 + i * 997);
        QVERIFY(spelled::writeFile(folders.src + "/d" + QByteArray::number(i % 12) + '/' + name, data));
        expected[name] = data;
        typed << name;
    }
    for (int i = 0; i < 4; ++i) {
        const QByteArray name = "big" + QByteArray::number(i) + ".bin";
        const QByteArray data = patterned((3 << 20) + i);
        QVERIFY(spelled::writeFile(folders.src + "/big/" + name, data));
        expected[name] = data;
        typed << name;
    }
    CaseInsensitiveMount mount(folders.backing, folders.dst,
                               {"--writable", "--refuse-links", "--plain-rename", "--delay-ms", "2"});
    if (!mount.skip().isEmpty())
        QSKIP(qPrintable(mount.skip()));

    ChildProcess job;
    QVERIFY(job.start({COLLECT_JOB, folders.src, folders.dst, typed.join('\n')}));
    QThread::msleep(static_cast<unsigned long>(afterMs));
    job.kill();
    job.wait(-1);
    const Files left = spelled::files(folders.backing);
    const qsizetype whole = std::count_if(left.keyValueBegin(), left.keyValueEnd(),
                                          [&](const auto& item) { return expected.value(item.first) == item.second; });
    qInfo("the kill left %lld names, %lld of them whole", qsizetype(left.size()), whole);

    RecordingObserver observer(spelled::strings(typed), folders.dst.toStdString());
    orvanta::fs::Copier copier;
    orvanta::fs::TreeWalk walk(observer, copier, 2);
    walk.run(folders.src.toStdString());
    copier.finish();
    QVERIFY(walk.completed());
    QVERIFY(copier.account().notCopied.empty());
    QCOMPARE(copier.account().copied + copier.account().alreadyThere, std::uint64_t(expected.size()));
    QCOMPARE(spelled::files(folders.backing), expected);
    const QStringList entries = QDir(QFile::decodeName(folders.backing))
                                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QCOMPARE(entries.size(), expected.size()); // nothing hidden left
#endif
}

namespace {

// A descriptor of this process open on a file below `folder` that holds at
// least `size` bytes (a copy under way, its temporary nameless or not), or -1.
int copyUnderWay(const QByteArray& folder, off_t size)
{
    QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        const QByteArray link = QFile::encodeName(fds.filePath(fd));
        char target[4096];
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        struct stat st {};
        if (n > 0 && QByteArray(target, n).startsWith(folder + '/') && ::stat(link.constData(), &st) == 0
            && S_ISREG(st.st_mode) && st.st_size >= size)
            return fd.toInt();
    }
    return -1;
}

} // namespace

void CaseInsensitiveNamesTest::fileChangedMidCopyOnACachingShareIsNeverPublishedTorn_data()
{
    addStagingRows();
}

// A share whose client keeps attributes for a minute (as sshfs and smbnetfs
// do) answers fstat from what it kept: a file written on the server in the
// middle of its copy must still be found changed. Its copy is not published,
// or, copied again once it stood still, it is the new file whole.
void CaseInsensitiveNamesTest::fileChangedMidCopyOnACachingShareIsNeverPublishedTorn()
{
    QFETCH(orvanta::fs::TreeWalk::Staging, staging);
    const DestinationFolders folders;
    QVERIFY(folders.made);
    const QByteArray share = folders.top + "/share";
    QVERIFY(::mkdir(share.constData(), 0755) == 0);
    constexpr qsizetype size = 16 << 20;
    const QByteArray before = patterned(size);
    const QByteArray served = folders.backing + "/a/big.bin";
    QVERIFY(spelled::writeFile(served, before));

    CaseInsensitiveMount mount(folders.backing, share,
                               {"--cache-s", "60", "--read-delay-ms", "10", "--model", "pool", "--threads", "1"});
    if (!mount.skip().isEmpty())
        QSKIP(qPrintable(mount.skip()));
    struct stat cached {};
    QVERIFY(::stat((share + "/a/big.bin").constData(), &cached) == 0 && cached.st_size == size);

    RecordingObserver observer(spelled::strings({"big.bin"}), folders.dst.toStdString());
    orvanta::fs::Copier copier;
    orvanta::fs::TreeWalk walk(observer, copier, 2, staging);
    std::thread job([&] {
        walk.run(share.toStdString());
        copier.finish();
    });
    auto joinJob = qScopeGuard([&] { job.join(); });
    QTRY_VERIFY_WITH_TIMEOUT(copyUnderWay(folders.dst, 1 << 20) >= 0, 30'000);
    // On the server, behind the copy and ahead of it: a torn copy matches neither version.
    QByteArray after = before;
    const QByteArray changed(1 << 20, 'X');
    const int fd = ::open(served.constData(), O_WRONLY);
    QVERIFY(fd >= 0);
    for (qsizetype at : {qsizetype(0), size - (2 << 20)}) {
        after.replace(at, changed.size(), changed);
        QCOMPARE(::pwrite(fd, changed.constData(), changed.size(), at), ssize_t(changed.size()));
    }
    ::close(fd);
    joinJob.dismiss();
    job.join();

    const QByteArray copy = folders.dst + "/big.bin";
    if (QFileInfo::exists(QFile::decodeName(copy))) {
        QVERIFY2(spelled::readFile(copy) == after, "a copy that is neither version was published");
        QVERIFY(staging == orvanta::fs::TreeWalk::Staging::Always); // the copier copied it again, whole
    } else {
        QCOMPARE(problemsOf(copier.account()), QStringList{"a/big.bin: Changed"});
    }
    QCOMPARE(spelled::files(folders.dst).size(), QFileInfo::exists(QFile::decodeName(copy)) ? 1 : 0); // nothing hidden
}

QTEST_GUILESS_MAIN(CaseInsensitiveNamesTest)
#include "tst_case_insensitive_names.moc"
