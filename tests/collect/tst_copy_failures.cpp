// What each step of a copy says when it fails: the reason the account
// tells, the side that refused and the system's error, and what it leaves.

#include "fixture_tree.h"
#include "fs/copy/claim_journal.h"
#include "fs/copy/copy_metadata.h"
#include "fs/copy/copy_outcome.h"
#include "fs/copy/data_transfer.h"
#include "fs/copy/durability.h"
#include "fs/copy/folder_survey.h"
#include "fs/copy/leftovers.h"
#include "fs/copy/name_claim.h"
#include "fs/copy/source_unchanged.h"
#include "fs/copy/staging.h"
#include "fs/copy/tree_removal.h"
#include "fs/debug_log.h"
#include "fs/directory.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

using fixture::bytes;
using orvanta::fs::Failure;
using orvanta::fs::Outcome;
using orvanta::fs::Reason;
using orvanta::fs::Result;
using orvanta::fs::Side;

Q_DECLARE_METATYPE(orvanta::fs::Failure)
Q_DECLARE_METATYPE(orvanta::fs::Reason)
Q_DECLARE_METATYPE(orvanta::fs::Side)

namespace {

QString told(const Failure& failure)
{
    return QString::fromStdString(orvanta::fs::describe(failure));
}

// The failure of `outcome`, in words; "done" when it did not fail.
template <class T> QString toldOf(const Result<T>& result)
{
    return result ? QStringLiteral("done") : told(result.failure());
}

QString toldOf(const Failure& failure)
{
    return told(failure);
}

// The lines the engine writes to the debug log while one is alive.
class DebugLines {
public:
    DebugLines()
    {
        lines().clear();
        orvanta::fs::setDebugSink([](std::string_view line) { lines().emplace_back(line); });
    }
    ~DebugLines() { orvanta::fs::setDebugSink(nullptr); }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;

    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> written;
        return written;
    }
};

// Flushes that fail with the errno the test chooses (0: they succeed), and
// count the calls.
int volumeError = 0;
int itemError = 0;
int flushCalls = 0;

int flush(int error)
{
    ++flushCalls;
    errno = error;
    return error == 0 ? 0 : -1;
}

int flushVolume(int)
{
    return flush(volumeError);
}

int flushItem(int)
{
    return flush(itemError);
}

} // namespace

class CopyFailuresTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void failureNamesReasonSideAndError_data();
    void failureNamesReasonSideAndError();
    void resultHoldsAValueOrAFailure();
    void transferTellsTheSideThatRefused_data();
    void transferTellsTheSideThatRefused();
    void changeIsNoSystemError();
    void durabilityTellsTheFirstFailedFlush();
    void metadataRefusedIsToldAndLogged();
    void stepsInAFolderGoneMeanwhileBlameTheDestination();
    void publishingFindsATakenNameWithoutFailing();
    void treeRemovalTellsWhatStoppedIt_data();
    void treeRemovalTellsWhatStoppedIt();
    void leftoversOnAReadOnlyVolumeAreToldAndKept();
    void journalStaysWhileANameItHoldsCannotGo();
    void journalKeptForAnUnsettledName();
    void surveyTellsAStop();

private:
    std::optional<QTemporaryDir> dir_;
    QString dst_;
    orvanta::fs::UniqueFd dstFd_;
};

void CopyFailuresTest::init()
{
    dir_.emplace();
    QVERIFY(dir_->isValid());
    dst_ = dir_->filePath("dst");
    QVERIFY(fixture::makeDir(dst_));
    dstFd_ = orvanta::fs::openFolder(bytes(dst_));
    QVERIFY(dstFd_);
    volumeError = itemError = flushCalls = 0;
}

void CopyFailuresTest::cleanup()
{
    dstFd_.reset();
    dir_.reset();
}

void CopyFailuresTest::failureNamesReasonSideAndError_data()
{
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<Reason>("reason");
    QTest::addColumn<Side>("side");
    QTest::addColumn<int>("error");
    QTest::newRow("full volume") << Failure::of(ENOSPC, Side::Destination) << Reason::NoSpace << Side::Destination
                                 << ENOSPC;
    QTest::newRow("gone on the source") << Failure::of(ENOENT, Side::Source) << Reason::Vanished << Side::Source
                                        << ENOENT;
    QTest::newRow("gone on the destination")
        << Failure::of(ENOENT, Side::Destination) << Reason::DestinationGone << Side::Destination << ENOENT;
    errno = EROFS;
    QTest::newRow("errno as it stands") << Failure::ofErrno(Side::Destination) << Reason::ReadOnly << Side::Destination
                                        << EROFS;
    QTest::newRow("a change found") << Failure::because(Reason::Changed) << Reason::Changed << Side::Source << 0;
    QTest::newRow("a stop") << Failure::stopped() << Reason::Stopped << Side::Source << 0;
}

void CopyFailuresTest::failureNamesReasonSideAndError()
{
    QFETCH(Failure, failure);
    QFETCH(Reason, reason);
    QFETCH(Side, side);
    QFETCH(int, error);
    QCOMPARE(failure.reason, reason);
    QCOMPARE(failure.side, side);
    QCOMPARE(failure.error, error);
}

void CopyFailuresTest::resultHoldsAValueOrAFailure()
{
    const Result<std::string> name = std::string("a.txt");
    QVERIFY(name);
    QCOMPARE(*name, std::string("a.txt"));
    QCOMPARE(name->size(), std::size_t(5));
    QVERIFY(name == std::string("a.txt"));
    QVERIFY(!(name == std::string("b.txt")));

    const Result<std::string> none = Failure::of(EACCES, Side::Destination);
    QVERIFY(!none);
    QCOMPARE(none.failure(), Failure::of(EACCES, Side::Destination));
    QCOMPARE(none.value_or("fallback"), std::string("fallback"));
    QVERIFY(!(none == std::string())); // a failure equals no value

    const Outcome done;
    QVERIFY(done);
    const Outcome stopped = Failure::stopped();
    QVERIFY(!stopped);
    QCOMPARE(stopped.failure().reason, Reason::Stopped);
    QCOMPARE(toldOf(Failure::of(EIO, Side::Destination)),
             QStringLiteral("Unreadable on the destination (") + QString::fromLocal8Bit(std::strerror(EIO)) + ')');
    QCOMPARE(toldOf(Failure::because(Reason::Changed)), QStringLiteral("Changed on the source"));
}

// A copy whose reading fails is the source's failure, one whose writing
// fails the destination's, whichever way the data were moved when it came.
void CopyFailuresTest::transferTellsTheSideThatRefused_data()
{
    QTest::addColumn<int>("inFlags");
    QTest::addColumn<int>("outFlags");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<QString>("outcome");
    const QString badDescriptor = QString::fromLocal8Bit(std::strerror(EBADF));
    QTest::newRow("done") << O_RDONLY << O_WRONLY << false << "done";
    QTest::newRow("source not readable") << O_WRONLY << O_WRONLY << false
                                         << "Unreadable on the source (" + badDescriptor + ")";
    QTest::newRow("destination not writable")
        << O_RDONLY << O_RDONLY << false << "Unreadable on the destination (" + badDescriptor + ")";
    QTest::newRow("stopped") << O_RDONLY << O_WRONLY << true << "Stopped on the source";
}

void CopyFailuresTest::transferTellsTheSideThatRefused()
{
    QFETCH(int, inFlags);
    QFETCH(int, outFlags);
    QFETCH(bool, stop);
    QFETCH(QString, outcome);
    const QByteArray data(100'000, 'd');
    QVERIFY(fixture::writeFile(dir_->filePath("in"), data));
    QVERIFY(fixture::writeFile(dir_->filePath("out"), {}));
    const orvanta::fs::UniqueFd in(::open(bytes(dir_->filePath("in")).c_str(), inFlags | O_CLOEXEC));
    const orvanta::fs::UniqueFd out(::open(bytes(dir_->filePath("out")).c_str(), outFlags | O_CLOEXEC));
    QVERIFY(in && out);
    const std::atomic<bool> raised{stop};
    const orvanta::fs::StopFlags flags{nullptr, &raised};

    struct stat source {};
    QVERIFY(::fstat(in.get(), &source) == 0);
    QCOMPARE(toldOf(orvanta::fs::transferData(in.get(), out.get(), source, flags)), outcome);
    QCOMPARE(fixture::readFile(dir_->filePath("out")), outcome == "done" ? data : QByteArray());
}

// A file that changed while it was copied is told as such, not as a call
// that failed; a file that cannot be asked is the source's failure.
void CopyFailuresTest::changeIsNoSystemError()
{
    const QString path = dir_->filePath("item");
    QVERIFY(fixture::writeFile(path, "before"));
    const orvanta::fs::UniqueFd fd(::open(bytes(path).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat before {};
    QVERIFY(fd && orvanta::fs::statFresh(fd.get(), before));

    QVERIFY(orvanta::fs::unchangedSince(fd.get(), before));
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append) && file.write(" and after") > 0);
    file.close();
    const Outcome changed = orvanta::fs::unchangedSince(fd.get(), before);
    QVERIFY(!changed);
    QCOMPARE(changed.failure(), Failure::because(Reason::Changed));

    const Outcome unasked = orvanta::fs::unchangedSince(-1, before);
    QVERIFY(!unasked);
    QCOMPARE(unasked.failure().side, Side::Source);
    QVERIFY(unasked.failure().error != 0);
}

// A failed flush fails the item it flushed and the batch it belongs to; the
// next batch starts clean, and so does one whose items were dropped.
void CopyFailuresTest::durabilityTellsTheFirstFailedFlush()
{
    const orvanta::fs::SyncCalls calls{flushVolume, flushItem};
    const Failure noSpace = Failure::of(ENOSPC, Side::Destination);

    orvanta::fs::Durability eachItem(orvanta::fs::FlushMethod::EachItem, calls);
    itemError = ENOSPC;
    QCOMPARE(toldOf(eachItem.made(3)), told(noSpace));
    itemError = EIO;
    eachItem.add(4); // the batch keeps the first failure
    itemError = 0;
    QCOMPARE(toldOf(eachItem.commit(5)), told(noSpace));
    QVERIFY(eachItem.commit(5)); // a new batch
    itemError = EDQUOT;
    eachItem.add(6);
    eachItem.drop();
    itemError = 0;
    QVERIFY(eachItem.commit(5));
    itemError = EROFS;
    QCOMPARE(toldOf(eachItem.namesDurable(5)), told(Failure::of(EROFS, Side::Destination)));

    orvanta::fs::Durability wholeVolume(orvanta::fs::FlushMethod::WholeVolume, calls);
    flushCalls = 0;
    QVERIFY(wholeVolume.made(3)); // nothing flushed alone
    QCOMPARE(flushCalls, 0);
    volumeError = EIO;
    QCOMPARE(toldOf(wholeVolume.commit(5)), told(Failure::of(EIO, Side::Destination)));
    volumeError = 0;
    QVERIFY(wholeVolume.commit(5));
}

// Mode and times the destination refuses are told, the first refusal
// first; the copy is kept, and the refusal goes to the debug log.
void CopyFailuresTest::metadataRefusedIsToldAndLogged()
{
    const QString path = dst_ + "/copy";
    QVERIFY(fixture::writeFile(path, "data"));
    struct stat source {};
    source.st_mode = S_IFREG | 0640;
    source.st_mtim = {1'000'000, 5};
    source.st_atim = {2'000'000, 7};
    const orvanta::fs::UniqueFd fd(::open(bytes(path).c_str(), O_RDONLY | O_CLOEXEC));
    QVERIFY(fd);
    DebugLines log;

    const Outcome applied = orvanta::fs::applyMetadata(fd.get(), source);
    QVERIFY(applied);
    orvanta::fs::keepWithoutMetadata(applied, "F/copy");
    struct stat copy {};
    QVERIFY(::stat(bytes(path).c_str(), &copy) == 0);
    QCOMPARE(copy.st_mode & 07777, mode_t(0640));
    QCOMPARE(copy.st_mtim.tv_sec, time_t(1'000'000));
    QVERIFY(DebugLines::lines().empty());

    const Outcome refused = orvanta::fs::applyMetadata(-1, source);
    QCOMPARE(toldOf(refused), told(Failure::of(EBADF, Side::Destination)));
    orvanta::fs::keepWithoutMetadata(refused, "F/copy");
    QCOMPARE(DebugLines::lines().size(), std::size_t(1));
    QVERIFY(QByteArray::fromStdString(DebugLines::lines().front()).contains("F/copy"));

    const Outcome linkTimes = orvanta::fs::applyLinkTimes(dstFd_.get(), "no such link", source);
    QCOMPARE(toldOf(linkTimes), told(Failure::of(ENOENT, Side::Destination)));
}

// Every step that makes something in a destination that went away fails
// as the destination's, with the error that told it, and leaves nothing.
void CopyFailuresTest::stepsInAFolderGoneMeanwhileBlameTheDestination()
{
    QVERIFY(QDir(dst_).removeRecursively()); // dstFd_ stays open on the removed folder
    const Failure gone = Failure::of(ENOENT, Side::Destination);
    struct stat source {};
    source.st_size = 10;
    const std::vector<std::pair<const char*, std::function<QString()>>> steps{
        {"temporary folder", [&] { return toldOf(orvanta::fs::makeTemporaryFolder(dstFd_.get())); }},
        {"name claim",
         [&] {
             orvanta::fs::NameClaim claim;
             return toldOf(orvanta::fs::claimName(dstFd_.get(), "a.txt", claim));
         }},
        {"journal",
         [&] {
             orvanta::fs::ClaimJournal journal;
             return toldOf(journal.claim(dstFd_.get(), "a.txt", source));
         }},
        {"publication", [&] { return toldOf(orvanta::fs::publishByRename(dstFd_.get(), "missing", "a.txt")); }},
    };
    for (const auto& [step, run] : steps)
        QVERIFY2(run() == told(gone), step);

    // A staged file fails there too, or its publication does (the kernel
    // tells an unnamed file in a removed folder with EPERM, not ENOENT).
    Result<orvanta::fs::StagedFile> staged = orvanta::fs::StagedFile::create(dstFd_.get());
    const Result<orvanta::fs::Publication> published
        = staged ? staged->publish(dstFd_.get(), "a.txt") : Result<orvanta::fs::Publication>(staged.failure());
    QVERIFY(!published);
    QCOMPARE(published.failure().side, Side::Destination);
    QVERIFY(published.failure().error != 0);
}

// A name the folder holds already is no failure: it is told apart, and the
// temporary stays for the caller.
void CopyFailuresTest::publishingFindsATakenNameWithoutFailing()
{
    QVERIFY(fixture::writeFile(dst_ + "/a.txt", "theirs"));
    Result<orvanta::fs::StagedFile> staged = orvanta::fs::StagedFile::create(dstFd_.get());
    QVERIFY(staged);
    QCOMPARE(staged->publish(dstFd_.get(), "a.txt"), orvanta::fs::Publication::Exists);
    QCOMPARE(staged->publish(dstFd_.get(), "b.txt"), orvanta::fs::Publication::Published);

    orvanta::fs::NameClaim claim;
    QCOMPARE(orvanta::fs::claimName(dstFd_.get(), "a.txt", claim), orvanta::fs::Publication::Exists);
    QVERIFY(claim.record.empty());
    QCOMPARE(fixture::entries(dst_), (QStringList{"a.txt", "b.txt"})); // no record left behind
    QCOMPARE(fixture::readFile(dst_ + "/a.txt"), QByteArray("theirs"));
}

void CopyFailuresTest::treeRemovalTellsWhatStoppedIt_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QStringList>("left");
    QTest::newRow("removed") << ""
                             << "done" << QStringList{};
    QTest::newRow("nothing there") << "missing"
                                   << "done" << QStringList{};
    QTest::newRow("stopped") << "stop"
                             << "Stopped on the source" << QStringList{"T"};
    QTest::newRow("read-only volume") << "read-only"
                                      << "ReadOnly on the destination (" + QString::fromLocal8Bit(std::strerror(EROFS))
            + ")" << QStringList{"T"};
}

void CopyFailuresTest::treeRemovalTellsWhatStoppedIt()
{
    QFETCH(QString, setting);
    QFETCH(QString, outcome);
    QFETCH(QStringList, left);
    if (setting == "read-only" && ::mount("tmpfs", bytes(dst_).c_str(), "tmpfs", 0, "size=1m") != 0)
        QSKIP("cannot mount a tmpfs here (needs root)");
    auto unmount = qScopeGuard([&] {
        if (setting == "read-only")
            ::umount2(bytes(dst_).c_str(), MNT_DETACH);
    });
    if (setting != "missing") {
        QVERIFY(fixture::writeFile(dst_ + "/T/f", "f"));
        QVERIFY(fixture::writeFile(dst_ + "/T/G/g", "g"));
    }
    if (setting == "read-only")
        QVERIFY(::mount(nullptr, bytes(dst_).c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    const orvanta::fs::UniqueFd folder = orvanta::fs::openFolder(bytes(dst_));
    const std::atomic<bool> stop{setting == "stop"};

    QCOMPARE(toldOf(orvanta::fs::removeTree(folder.get(), "T", {nullptr, &stop})), outcome);
    QCOMPARE(fixture::entries(dst_), left);
}

// Where the temporaries of a killed run cannot be removed, the claim of the
// destination says why and leaves them all for a later run, which removes
// them once it can.
void CopyFailuresTest::leftoversOnAReadOnlyVolumeAreToldAndKept()
{
    if (::mount("tmpfs", bytes(dst_).c_str(), "tmpfs", 0, "size=1m") != 0)
        QSKIP("cannot mount a tmpfs here (needs root)");
    auto unmount = qScopeGuard([&] { ::umount2(bytes(dst_).c_str(), MNT_DETACH); });
    const QString file = QString::fromStdString(orvanta::fs::temporaryName());
    const QString folder = QString::fromStdString(orvanta::fs::temporaryName());
    QVERIFY(fixture::writeFile(dst_ + "/" + file, "partial"));
    QVERIFY(fixture::writeFile(dst_ + "/" + folder + "/inner", "partial"));
    QVERIFY(fixture::writeFile(dst_ + "/kept.txt", "the user's"));
    const QStringList before = fixture::entries(dst_);
    QVERIFY(::mount(nullptr, bytes(dst_).c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    DebugLines log;
    {
        const orvanta::fs::UniqueFd destination = orvanta::fs::openFolder(bytes(dst_));
        const Outcome claimed = orvanta::fs::claimDestination(destination.get(), {});
        QCOMPARE(toldOf(claimed), told(Failure::of(EROFS, Side::Destination)));
        QCOMPARE(fixture::entries(dst_), before);
        orvanta::fs::copyDespiteLeftovers(claimed, bytes(dst_));
        QVERIFY(!DebugLines::lines().empty());
        QVERIFY(QByteArray::fromStdString(DebugLines::lines().back()).contains(bytes(dst_).c_str()));
    }
    QVERIFY(::mount(nullptr, bytes(dst_).c_str(), nullptr, MS_REMOUNT, nullptr) == 0);
    const orvanta::fs::UniqueFd destination = orvanta::fs::openFolder(bytes(dst_));
    QVERIFY(orvanta::fs::claimDestination(destination.get(), {}));
    QCOMPARE(fixture::entries(dst_), QStringList{"kept.txt"});
}

// A journal of a killed run names an unfinished copy that cannot be
// removed now (a mount point, say): the journal stays, so that the next run
// still knows the copy for unfinished, and removes both once it can.
void CopyFailuresTest::journalStaysWhileANameItHoldsCannotGo()
{
    struct stat source {};
    QVERIFY(fixture::writeFile(dir_->filePath("source"), QByteArray(5000, 's')));
    QVERIFY(::stat(bytes(dir_->filePath("source")).c_str(), &source) == 0);
    {
        orvanta::fs::ClaimJournal journal;
        QVERIFY(journal.claim(dstFd_.get(), "half.bin", source));
        QVERIFY(fixture::writeFile(dst_ + "/half.bin", QByteArray(1000, 's')));
    }               // killed here: the journal stays
    dstFd_.reset(); // a claim holds the folder as long as it is open
    QVERIFY(fixture::writeFile(dir_->filePath("cover"), "a file mounted over the copy"));
    if (::mount(bytes(dir_->filePath("cover")).c_str(), bytes(dst_ + "/half.bin").c_str(), nullptr, MS_BIND, nullptr)
        != 0)
        QSKIP("cannot bind-mount here (needs root)");
    auto unmount = qScopeGuard([&] { ::umount2(bytes(dst_ + "/half.bin").c_str(), MNT_DETACH); });
    const QStringList before = fixture::entries(dst_);
    QCOMPARE(before.size(), 2); // the journal and the copy

    {
        const orvanta::fs::UniqueFd destination = orvanta::fs::openFolder(bytes(dst_));
        const Outcome claimed = orvanta::fs::claimDestination(destination.get(), {});
        QCOMPARE(toldOf(claimed), told(Failure::of(EBUSY, Side::Destination)));
        QCOMPARE(fixture::entries(dst_), before);
    }

    unmount.dismiss();
    QVERIFY(::umount2(bytes(dst_ + "/half.bin").c_str(), 0) == 0);
    const orvanta::fs::UniqueFd again = orvanta::fs::openFolder(bytes(dst_));
    QVERIFY(orvanta::fs::claimDestination(again.get(), {}));
    QCOMPARE(fixture::entries(dst_), QStringList{});
}

// A journal whose names are all settled goes at the end; one that claims a
// copy that could not be removed stays, and the next run removes the copy.
void CopyFailuresTest::journalKeptForAnUnsettledName()
{
    struct stat source {};
    QVERIFY(fixture::writeFile(dir_->filePath("source"), QByteArray(5000, 's')));
    QVERIFY(::stat(bytes(dir_->filePath("source")).c_str(), &source) == 0);
    for (const bool unsettled : {false, true}) {
        orvanta::fs::ClaimJournal journal;
        QVERIFY(journal.claim(dstFd_.get(), "half.bin", source));
        QVERIFY(fixture::writeFile(dst_ + "/half.bin", QByteArray(1000, 's')));
        if (unsettled)
            journal.keep();
        else
            QVERIFY(QFile::remove(dst_ + "/half.bin"));
        journal.close(dstFd_.get());
        QCOMPARE(fixture::entries(dst_).size(), unsettled ? 2 : 0);
    }
    dstFd_.reset(); // a claim holds the folder as long as it is open
    const orvanta::fs::UniqueFd next = orvanta::fs::openFolder(bytes(dst_));
    QVERIFY(orvanta::fs::claimDestination(next.get(), {}));
    QCOMPARE(fixture::entries(dst_), QStringList{});
}

// What a copy of a folder would leave out is found, unless a stop comes
// first, which is told as a stop, not as an empty finding.
void CopyFailuresTest::surveyTellsAStop()
{
    QVERIFY(fixture::writeFile(dst_ + "/F/G/file", "f"));
    QVERIFY(::mkfifo(bytes(dst_ + "/F/G/fifo").c_str(), 0600) == 0);
    for (const bool stop : {false, true}) {
        const std::atomic<bool> raised{stop};
        const Result<std::vector<std::string>> leftOut = orvanta::fs::itemsLeftOut(
            dstFd_.get(), "F", orvanta::fs::openFolder(bytes(dst_ + "/F")), {nullptr, &raised});
        if (stop) {
            QCOMPARE(toldOf(leftOut), QStringLiteral("Stopped on the source"));
        } else {
            QVERIFY(leftOut);
            QCOMPARE(*leftOut, std::vector<std::string>{"G/fifo"});
        }
    }
}

QTEST_GUILESS_MAIN(CopyFailuresTest)
#include "tst_copy_failures.moc"
