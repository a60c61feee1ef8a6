// --json: one object that holds to the schema the manual documents, and
// keeps every byte of names that are not valid UTF-8.

#include "account_json.h"
#include "cli_fixture.h"
#include "cli_process.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

// Checks the JSON account twice over: against the schema, through an outside Python script, and
// value by value against trees whose outcome is known. The first test brings about many outcomes
// in one run and looks each up in its own array. The second works with names that are not UTF-8:
// it makes them with system calls, passes them through a shell, and undoes the account's escapes
// with cli::bytesOf to compare plain bytes.
class CliJson : public QObject {
    Q_OBJECT

private slots:
    void holdsToTheSchema();
    void namesNotUtf8RoundTrip();
};

namespace {

// Takes the path as bytes, since a QString could not carry names that are not UTF-8. O_EXCL makes
// it fail on a file that exists, and close() is called before `written` is looked at, so the
// descriptor is released after a failed write too.
bool writeBytes(const QByteArray& path, const QByteArray& content)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, content.constData(), size_t(content.size())) == content.size();
    return fd >= 0 && ::close(fd) == 0 && written;
}

// Keeps the array's order, so comparisons check the order as well; an item without the key gives
// an empty string and still counts.
QStringList valuesOf(const QJsonArray& array, const QString& key)
{
    QStringList values;
    for (const QJsonValue& item : array)
        values.append(item[key].toString());
    return values;
}

} // namespace

void CliJson::holdsToTheSchema()
{
    QTemporaryDir dir;
    QVERIFY(cli::makeSource(dir.path()));
    const QString src = dir.path() + "/src";
    const QString dst = dir.path() + "/dst";
    QVERIFY(cli::write(dst + "/y.txt", "there before\n"));
    // On disk the letter is e followed by U+0301 (bytes 65 CC 81), while the name typed below has
    // the single U+00E9 (C3 A9). They match only if the program treats both spellings as one name.
    QVERIFY(cli::write(src + QStringLiteral("/a/cafe\u0301.txt"), "decomposed\n")); // typed composed below
    const cli::Result result = cli::run(
        {"--json", src, dst, "x.txt", "y.txt", QStringLiteral("caf\u00e9.txt"), "fifo", "nowhere", "..", "fold"});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(cli::lines(result.out).size(), 1);
    const QByteArray problems = cli::schemaProblems(result.out);
    QVERIFY2(problems.isEmpty(), problems.constData());

    const QJsonObject account = cli::account(result);
    QCOMPARE(account["version"].toInt(), 1);
    QCOMPARE(account["exitStatus"].toInt(), 1);
    QCOMPARE(account["source"].toString(), src);
    // fold was typed last but comes first, as it lies directly in the source. The order matters
    // below, where copies[2] is taken to be the accented name.
    QCOMPARE(valuesOf(account["copies"].toArray(), "from"),
             (QStringList{"fold", "a/x.txt", QStringLiteral("a/cafe\u0301.txt")})); // the root's hits first
    const QJsonObject variant = account["copies"][2].toObject();
    // "from" gives the spelling on disk, "typed" the one that was asked for.
    QCOMPARE(valuesOf(variant["typed"].toArray(), "name"), QStringList{QStringLiteral("caf\u00e9.txt")});
    const QJsonObject passed = account["passedOver"][0].toObject();
    QCOMPARE(passed["from"].toString(), "b/x.txt");
    QCOMPARE(passed["copiedFrom"].toString(), "a/x.txt");
    QCOMPARE(valuesOf(account["alreadyThere"].toArray(), "from"), QStringList{"a/y.txt"});
    QCOMPARE(valuesOf(account["namesNotFound"].toArray(), "name"), QStringList{"nowhere"});
    QCOMPARE(valuesOf(account["unusableNames"].toArray(), "name"), QStringList{".."});
    const QJsonObject fifo = account["notCopied"][0].toObject();
    QCOMPARE(fifo["path"].toString(), "a/fifo");
    QCOMPARE(fifo["reason"].toString(), "NotFileOrFolder");
    QCOMPARE(fifo["side"].toString(), "source");
}

void CliJson::namesNotUtf8RoundTrip()
{
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    // A folder and a file whose names are Latin-1 bytes, and a name with a backslash.
    const QByteArray folder = root + "/src/d\xff";
    QVERIFY(QDir().mkpath(dir.path() + "/dst"));
    QVERIFY(QDir().mkpath(dir.path() + "/src"));
    // mkdir makes one level only, so src has to exist by now.
    QVERIFY(::mkdir(folder.constData(), 0755) == 0);
    QVERIFY(writeBytes(folder + "/caf\xe9.txt", "latin-1 name\n"));
    QVERIFY(writeBytes(root + "/src/back\\slash\xe9", "backslash\n"));

    // The shell's printf undoes these: \351 is octal for E9, \377 for FF, and a doubled backslash
    // gives one. The last argument thus reaches the program as the six characters ok\x41, which
    // merely look like an escape.
    const cli::Result result = cli::runWithBytes({"--json", dir.path() + "/src", dir.path() + "/dst"},
                                                 {"caf\\351.txt", "back\\\\slash\\351", "gone\\377", "ok\\\\x41"});
    QCOMPARE(result.exitCode, 1);
    const QByteArray problems = cli::schemaProblems(result.out);
    QVERIFY2(problems.isEmpty(), problems.constData());
    const QJsonObject account = cli::account(result);

    const QJsonArray copies = account["copies"].toArray();
    QCOMPARE(copies.size(), 2);
    QCOMPARE(cli::bytesOf(copies[0].toObject(), "name"), QByteArray("back\\slash\xe9"));
    QCOMPARE(cli::bytesOf(copies[0].toObject(), "from"), QByteArray("back\\slash\xe9"));
    QCOMPARE(cli::bytesOf(copies[1].toObject(), "name"), QByteArray("caf\xe9.txt"));
    QCOMPARE(cli::bytesOf(copies[1].toObject(), "from"), QByteArray("d\xff/caf\xe9.txt"));
    QVERIFY(copies[1]["fromEscaped"].toBool());
    const QJsonArray notFound = account["namesNotFound"].toArray();
    QCOMPARE(notFound.size(), 2);
    QCOMPARE(cli::bytesOf(notFound[0].toObject(), "name"), QByteArray("gone\xff"));
    // Valid UTF-8 is given as it is, a backslash and all.
    QCOMPARE(notFound[1]["name"].toString(), "ok\\x41");
    // Without this flag a reader must not undo anything: taken as an escape, \x41 would turn the
    // name into okA.
    QVERIFY(!notFound[1].toObject().contains("nameEscaped"));
    // And the copies are there under those very bytes.
    QVERIFY(::access((root + "/dst/caf\xe9.txt").constData(), F_OK) == 0);
    // Comes last, as the check above still needs the copies.
    cli::removeTree(dir.path());
}

QTEST_GUILESS_MAIN(CliJson)
#include "tst_cli_json.moc"
