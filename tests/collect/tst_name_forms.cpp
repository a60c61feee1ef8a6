/*
 * Checks which listed names count as a typed name, first on the name index in memory, then with
 * real walks and copies in temporary folders. The index tests put the exact lookup, the cheap
 * variant test and the full variant search side by side and require them to agree. The walk tests
 * build a source tree and a destination, run the walk, finish the copier, and then compare the
 * files and reports left behind. Each source file holds its own path as content, so a copy shows
 * which item it came from.
 */
#include "fs/copy/copier.h"
#include "fs/name_index.h"
#include "fs/walk/tree_walk.h"
#include "recording_observer.h"
#include "spelled_names.h"

#include <QTemporaryDir>
#include <QtTest>

using spelled::composed;
using spelled::decomposed;
using Files = QMap<QByteArray, QByteArray>;

// Typed names against listed names spelled otherwise: another Unicode form
// always matches, another case only where the folder resolves the typed name
// to the listed item, which an ordinary folder never does. Copies keep the
// item's own name.
class NameFormsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name plus "_data": the data slot fills the
    // table, then the test slot runs once for each row. Rename both together, and keep each
    // column's name and type in step with its QFETCH.
    void variantsOfListedNames_data();
    void variantsOfListedNames();
    void otherNamesAreTurnedAwayEarly();
    void filterKeepsEverySpelling();
    void walkMatchesOtherSpellings_data();
    void walkMatchesOtherSpellings();
    void oneTypedNameGivesOneCopy_data();
    void oneTypedNameGivesOneCopy();
};

namespace {

// The escape is the single code point U+00E9, c3 a9 in UTF-8. Decomposed it is e and U+0301, 65 cc
// 81, so the same name takes 9 bytes in one form and 10 in the other and a byte comparison tells
// them apart.
const QString cafe = QStringLiteral("caf\u00e9.txt");
// Just the first character changes when decomposed: U+30C7 becomes U+30C6 and the voicing mark
// U+3099. The other characters have no canonical decomposition.
const QString data = QStringLiteral("\u30c7\u30fc\u30bf\u4e00\u89a7.xlsx"); // データ一覧.xlsx
// Has no extension because the walk table uses it as a folder's name.
const QString resume = QStringLiteral("r\u00e9sum\u00e9");

} // namespace

void NameFormsTest::variantsOfListedNames_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArray>("listed");
    QTest::addColumn<bool>("variant");  // the listed item spells the typed name otherwise
    QTest::addColumn<bool>("sameForm"); // canonically equivalent: a match without asking the folder

    QTest::newRow("composed typed, decomposed listed") << composed(cafe) << decomposed(cafe) << true << true;
    QTest::newRow("decomposed typed, composed listed") << decomposed(cafe) << composed(cafe) << true << true;
    QTest::newRow("kana with voicing mark, decomposed") << composed(data) << decomposed(data) << true << true;
    // Hangul syllables decompose by arithmetic, not by a table of accents: U+D55C becomes U+1112
    // U+1161 U+11AB, so 3 bytes of UTF-8 turn into 9. A length check on the bytes would wrongly
    // part the two spellings.
    QTest::newRow("Hangul composed typed, jamo listed")
        << composed(QStringLiteral("\ud55c\uad6d\uc5b4.txt")) << decomposed(QStringLiteral("\ud55c\uad6d\uc5b4.txt"))
        << true << true;
    QTest::newRow("jamo typed, Hangul composed listed")
        << decomposed(QStringLiteral("\ud55c\uad6d\uc5b4.txt")) << composed(QStringLiteral("\ud55c\uad6d\uc5b4.txt"))
        << true << true;
    // Case folding makes these equal, but normalization does not, hence a variant that is not of
    // the same form.
    QTest::newRow("ASCII case") << QByteArray("readme.txt") << QByteArray("README.TXT") << true << false;
    QTest::newRow("ASCII case, mixed") << QByteArray("ReadMe.Txt") << QByteArray("README.TXT") << true << false;
    // Differs in both ways at once. Normalizing settles the accent but leaves the capitals, so the
    // case difference alone keeps sameForm false.
    QTest::newRow("case and form") << composed(cafe.toUpper()) << decomposed(cafe) << true << false;
    QTest::newRow("accented capital, composed both") << composed(QStringLiteral("\u00c9t\u00e9.txt"))
                                                     << composed(QStringLiteral("\u00e9t\u00e9.txt")) << true << false;
    // U+FB01 folds to the two letters "fi", so both names become "file.txt". An early test that
    // compared first bytes, 46 against ef, would lose this match. The ligature has no canonical
    // decomposition, so the form counts as different.
    QTest::newRow("first byte not ASCII, folds to ASCII")
        << QByteArray("FILE.txt") << QByteArray("\xef\xac\x81le.txt") << true << false; // the "fi" ligature
    // Needs full case folding, where one character may become two: both sides fold to "strasse",
    // from 7 characters typed and 6 listed. A fold that maps character to character would miss it.
    QTest::newRow("sharp s folds to ss") << QByteArray("STRASSE") << composed(QStringLiteral("stra\u00dfe")) << true
                                         << false;
    // The capital sigma folds to U+03C3 while the listed name ends in U+03C2. They meet because
    // folding maps the final sigma to U+03C3 too; lowercasing the listed name would leave it as it
    // is.
    QTest::newRow("Greek final sigma") << composed(QStringLiteral("\u039f\u0394\u039f\u03a3"))
                                       << composed(QStringLiteral("\u03bf\u03b4\u03bf\u03c2")) << true << false;
    // U+212A is canonically equivalent to the letter K, so normalizing alone makes the names
    // equal. Against the small k in the next row a case difference remains, and sameForm turns
    // false.
    QTest::newRow("Kelvin sign is K") << QByteArray("K.txt") << QByteArray("\xe2\x84\xaa.txt") << true << true;
    QTest::newRow("Kelvin sign against k") << QByteArray("k.txt") << QByteArray("\xe2\x84\xaa.txt") << true << false;
    QTest::newRow("full-width letters, case") << composed(QStringLiteral("\uff21\uff22\uff23"))
                                              << composed(QStringLiteral("\uff41\uff42\uff43")) << true << false;
    // Full-width letters relate to ASCII by compatibility mapping alone, which the index must not
    // apply. From here on variant is false, and the test does not read the last column of such
    // rows.
    QTest::newRow("full-width is not ASCII")
        << QByteArray("abc") << composed(QStringLiteral("\uff41\uff42\uff43")) << false << false;
    QTest::newRow("another letter") << QByteArray("readme.txt") << QByteArray("README.TXZ") << false << false;
    QTest::newRow("longer") << QByteArray("readme.txt") << QByteArray("README.TXT ") << false << false;
    QTest::newRow("accent is not nothing") << composed(cafe) << QByteArray("cafe.txt") << false << false;
    // A lone c9 or e9 before a dot is not valid UTF-8, so there is no character to fold. The next
    // row shows that this holds for the whole name: even its plain ASCII letters are not matched
    // across case.
    QTest::newRow("not UTF-8: bytes only") << QByteArray("CAF\xc9.txt") << QByteArray("caf\xe9.txt") << false << false;
    QTest::newRow("not UTF-8, ASCII case") << QByteArray("CAF\xe9.TXT") << QByteArray("caf\xe9.txt") << false << false;
    // Equal bytes are the exact lookup's business; reporting them as a variant as well would count
    // one match twice.
    QTest::newRow("the same bytes are no variant") << composed(cafe) << composed(cafe) << false << false;
}

void NameFormsTest::variantsOfListedNames()
{
    QFETCH(QByteArray, typed);
    QFETCH(QByteArray, listed);
    QFETCH(bool, variant);
    QFETCH(bool, sameForm);

    // Among other names, so that the filters hold more than the one name.
    const orvanta::fs::NameIndex index({"other.pdf", typed.toStdString(), "IMG_0001.jpg"});
    const std::string item = listed.toStdString();
    // Checked in one direction only: the cheap test may let through a name that turns out to be no
    // variant, at the cost of the full comparison, but a real variant turned away here would be
    // lost.
    if (variant)
        QVERIFY(index.mayBeVariant(item)); // never turned away early
    std::vector<orvanta::fs::NameIndex::Variant> found;
    index.variantsOf(item, found);
    QCOMPARE(found.size(), std::size_t(variant ? 1 : 0));
    if (variant) {
        // The typed name is the second of the three given to the index, and positions count from
        // zero.
        QCOMPARE(found.front().position, std::size_t(1));
        QCOMPARE(found.front().sameForm, sameForm);
    }
    // The exact lookup goes by bytes, so it finds the item just in the row where typed and listed
    // are identical.
    QCOMPARE(index.find(item).has_value(), typed == listed);
    // match answers both questions in one call and must give the same answers as the separate
    // calls.
    QCOMPARE(index.match(item).position, index.find(item));
    QCOMPARE(index.match(item).mayBeVariant, index.mayBeVariant(item));
}

// What may spell no wanted name otherwise is turned away by the cheap test,
// before a caseless form is made.
void NameFormsTest::otherNamesAreTurnedAwayEarly()
{
    // Near misses on purpose: "report.pdz" differs in its last letter, "note" is cut short and
    // "notes.txt" runs on. This asks more than correct matching needs: a filter that let one of
    // them through would still give right results, but would fail here.
    const orvanta::fs::NameIndex index({"report.pdf", "IMG_0001.jpg", composed(data).toStdString(), "notes"});
    for (const QByteArray& listed :
         QByteArrayList{"summary.txt", "report.pdz", "IMG_0001.png", "x", "note",
                        decomposed(QStringLiteral("\u30c7\u30fc\u30bf.docx")), "Makefile", "a.out", "notes.txt"})
        QVERIFY2(!index.mayBeVariant(listed.toStdString()), listed.constData());
    // One other spelling of each wanted name, so that a filter which turned everything away could
    // not pass.
    for (const QByteArray& listed : QByteArrayList{"REPORT.PDF", "img_0001.JPG", decomposed(data), "NOTES"})
        QVERIFY2(index.mayBeVariant(listed.toStdString()), listed.constData());
}

// The cheap test never turns away an item that spells a wanted name
// otherwise: every spelling of names of many scripts, in both directions.
void NameFormsTest::filterKeepsEverySpelling()
{
    // Some names change even when composed: U+212B becomes U+00C5. Others cannot be composed at
    // all: x with U+0301 has no single code point and stays two.
    const QStringList names{
        QStringLiteral("readme.txt"),
        QStringLiteral("Makefile"),
        QStringLiteral("a"),
        QStringLiteral("\u00e9"),
        QStringLiteral("caf\u00e9"),
        QStringLiteral("\u00c9t\u00e9 2024.pdf"),
        QStringLiteral("stra\u00dfe.txt"),
        data,
        QStringLiteral("\u8b70\u4e8b\u9332 (3).docx"),
        QStringLiteral("\u30d0\u30c3\u30af\u30a2\u30c3\u30d7"),
        QStringLiteral("\ud55c\uad6d\uc5b4.hwp"),
        QStringLiteral("\u0394\u03b9\u03ac\u03b3\u03c1\u03b1\u03bc\u03bc\u03b1.png"),
        QStringLiteral("\u041e\u0442\u0447\u0451\u0442.xlsx"),
        QStringLiteral("\uff32\uff45\uff50\uff4f\uff52\uff54.csv"),
        QStringLiteral("\u212bngstr\u00f6m"),
        QStringLiteral("\ufb01nal.txt"),
        QStringLiteral("x\u0301"),
    };
    // The lambdas capture nothing, which lets them convert to plain function pointers. The last
    // one mixes a capital first letter with a decomposed rest; left(1) takes one UTF-16 unit, so a
    // name starting beyond the BMP would be split in half there.
    const QList<QString (*)(const QString&)> spellings{
        [](const QString& s) { return s.toUpper(); },
        [](const QString& s) { return s.toLower(); },
        [](const QString& s) { return s.toCaseFolded(); },
        [](const QString& s) { return s.normalized(QString::NormalizationForm_C); },
        [](const QString& s) { return s.normalized(QString::NormalizationForm_D); },
        [](const QString& s) { return s.toUpper().normalized(QString::NormalizationForm_D); },
        [](const QString& s) { return s.toLower().normalized(QString::NormalizationForm_C); },
        [](const QString& s) { return s.left(1).toUpper() + s.mid(1).normalized(QString::NormalizationForm_D); },
    };
    for (const QString& name : names) {
        for (const auto& spell : spellings) {
            const std::string spelled = spell(name).toUtf8().toStdString();
            // The filter is built from the typed name and asked about the listed one, so each pair
            // is tried both ways round. With 17 names and 8 spellings that makes 272 checks.
            for (const auto& [typed, listed] :
                 {std::pair{name.toUtf8().toStdString(), spelled}, std::pair{spelled, name.toUtf8().toStdString()}}) {
                const orvanta::fs::NameIndex index({"report.pdf", typed});
                std::vector<orvanta::fs::NameIndex::Variant> found;
                index.variantsOf(listed, found);
                if (!found.empty())
                    QVERIFY2(index.mayBeVariant(listed) && index.match(listed).mayBeVariant,
                             (typed + " / " + listed).c_str());
                QCOMPARE(index.match(listed).position, index.find(listed));
                // Keeps the check above from passing for want of matches: unless the spelling left
                // the name's bytes unchanged, as toLower does with "readme.txt", the full search
                // must find it.
                QVERIFY2(typed == listed || !found.empty(), (typed + " / " + listed).c_str());
            }
        }
    }
}

void NameFormsTest::walkMatchesOtherSpellings_data()
{
    QTest::addColumn<QByteArrayList>("onDisk"); // files below the source; each holds its own path
    QTest::addColumn<QByteArrayList>("typed");
    QTest::addColumn<Files>("copies"); // the destination's files, with their content
    QTest::addColumn<QByteArrayList>("notFound");
    QTest::addColumn<QByteArrayList>("variants"); // "item <- typed, …"

    const QByteArray cafeC = composed(cafe);
    const QByteArray cafeD = decomposed(cafe);
    const QByteArray dataC = composed(data);
    const QByteArray dataD = decomposed(data);
    const QByteArray resumeC = composed(resume);
    const QByteArray resumeD = decomposed(resume);
    const QByteArray upperCafeC = composed(cafe.toUpper());

    QTest::newRow("composed typed, decomposed listed")
        << QByteArrayList{cafeD} << QByteArrayList{cafeC} << Files{{cafeD, cafeD}} << QByteArrayList{}
        << QByteArrayList{cafeD + " <- " + cafeC};
    QTest::newRow("decomposed typed, composed listed")
        << QByteArrayList{cafeC} << QByteArrayList{cafeD} << Files{{cafeC, cafeC}} << QByteArrayList{}
        << QByteArrayList{cafeC + " <- " + cafeD};
    // Hits are copied straight into the destination without the folders above them: the key is the
    // bare name, while the content "sub/…" tells where it lay.
    QTest::newRow("kana decomposed, below a folder")
        << QByteArrayList{"sub/" + dataD, "sub/other.xlsx"} << QByteArrayList{dataC} << Files{{dataD, "sub/" + dataD}}
        << QByteArrayList{} << QByteArrayList{"sub/" + dataD + " <- " + dataC};
    // Within one folder the exact bytes win, and the sibling in the other form is neither copied
    // nor reported. The row needs a file system that keeps both forms as separate files.
    QTest::newRow("both forms listed, composed typed") << QByteArrayList{cafeC, cafeD} << QByteArrayList{cafeC}
                                                       << Files{{cafeC, cafeC}} << QByteArrayList{} << QByteArrayList{};
    QTest::newRow("both forms listed, decomposed typed")
        << QByteArrayList{cafeC, cafeD} << QByteArrayList{cafeD} << Files{{cafeD, cafeD}} << QByteArrayList{}
        << QByteArrayList{};
    QTest::newRow("both forms listed, both typed")
        << QByteArrayList{cafeC, cafeD} << QByteArrayList{cafeD, cafeC} << Files{{cafeC, cafeC}, {cafeD, cafeD}}
        << QByteArrayList{} << QByteArrayList{};
    // One item serves both typed names, exactly for one and as a variant for the other. Neither is
    // reported as not found, and just the inexact pairing is listed.
    QTest::newRow("both forms typed, one listed: one copy")
        << QByteArrayList{cafeD} << QByteArrayList{cafeC, cafeD} << Files{{cafeD, cafeD}} << QByteArrayList{}
        << QByteArrayList{cafeD + " <- " + cafeC};
    // A is walked before B, so its item is the copy. The one in B is still listed as a variant
    // reached, although it is not copied.
    QTest::newRow("one form in one folder, the other in the next: one copy")
        << QByteArrayList{"A/" + cafeC, "B/" + cafeD} << QByteArrayList{cafeC} << Files{{cafeC, "A/" + cafeC}}
        << QByteArrayList{} << QByteArrayList{"B/" + cafeD + " <- " + cafeC};
    QTest::newRow("a folder in the other form, copied whole")
        << QByteArrayList{resumeD + "/cv.txt"} << QByteArrayList{resumeC}
        << Files{{resumeD + "/cv.txt", resumeD + "/cv.txt"}} << QByteArrayList{}
        << QByteArrayList{resumeD + " <- " + resumeC};
    QTest::newRow("Kelvin sign listed, K typed") << QByteArrayList{"\xe2\x84\xaa.txt"} << QByteArrayList{"K.txt"}
                                                 << Files{{"\xe2\x84\xaa.txt", "\xe2\x84\xaa.txt"}} << QByteArrayList{}
                                                 << QByteArrayList{"\xe2\x84\xaa.txt <- K.txt"};
    // This row and the next three expect a temporary folder that tells case apart; the one with
    // "a.txt" beside "A.txt" could not even be set up otherwise. Names not found are expected in
    // the order typed.
    QTest::newRow("case differs on an ordinary folder")
        << QByteArrayList{"README.TXT"} << QByteArrayList{"readme.txt", "ReadMe.Txt"} << Files{}
        << QByteArrayList{"readme.txt", "ReadMe.Txt"} << QByteArrayList{};
    QTest::newRow("case variant typed beside the listed name")
        << QByteArrayList{"README.TXT"} << QByteArrayList{"readme.txt", "README.TXT"}
        << Files{{"README.TXT", "README.TXT"}} << QByteArrayList{"readme.txt"} << QByteArrayList{};
    QTest::newRow("each case listed is its own item")
        << QByteArrayList{"a.txt", "A.txt"} << QByteArrayList{"A.TXT", "a.txt"} << Files{{"a.txt", "a.txt"}}
        << QByteArrayList{"A.TXT"} << QByteArrayList{};
    QTest::newRow("case and form differ on an ordinary folder")
        << QByteArrayList{cafeD} << QByteArrayList{upperCafeC} << Files{} << QByteArrayList{upperCafeC}
        << QByteArrayList{};
    QTest::newRow("names not valid UTF-8 match byte for byte")
        << QByteArrayList{"caf\xe9.txt"} << QByteArrayList{"CAF\xe9.txt", "caf\xe9.txt"}
        << Files{{"caf\xe9.txt", "caf\xe9.txt"}} << QByteArrayList{"CAF\xe9.txt"} << QByteArrayList{};
}

void NameFormsTest::walkMatchesOtherSpellings()
{
    QFETCH(QByteArrayList, onDisk);
    QFETCH(QByteArrayList, typed);
    QFETCH(Files, copies);
    QFETCH(QByteArrayList, notFound);
    QFETCH(QByteArrayList, variants);

    // With the copying thread alone, and with walkers reading ahead.
    for (unsigned walkers : {1u, 2u, 16u}) {
        QTemporaryDir dir;
        const QByteArray src = QFile::encodeName(dir.path()) + "/R";
        const QByteArray dst = QFile::encodeName(dir.path()) + "/dest";
        QVERIFY(::mkdir(src.constData(), 0755) == 0 && ::mkdir(dst.constData(), 0755) == 0);
        for (const QByteArray& path : onDisk)
            QVERIFY2(spelled::writeFile(src + '/' + path, path), path.toPercentEncoding().constData());

        RecordingObserver observer(spelled::strings(typed), dst.toStdString());
        orvanta::fs::Copier copier;
        orvanta::fs::TreeWalk walk(observer, copier, walkers);
        walk.run(src.toStdString());
        // Finish the copier before looking at the destination or the lists below; the comparisons
        // describe the completed job.
        copier.finish();

        QVERIFY(walk.completed());
        // Compares the whole map, so an extra file in the destination fails the row as surely as a
        // missing one.
        QCOMPARE(spelled::files(dst), copies);
        QCOMPARE(spelled::byteArrays(walk.namesNotFound()), notFound);
        QCOMPARE(spelled::variantsText(walk.variantsReached()), variants);
        spelled::removeTree(src);
        spelled::removeTree(dst);
    }
}

// One typed name gives at most one copy, the first hit in walk order, under
// its own name: later hits under other spellings lose to it, and a
// destination holding any spelling of the name holds the name already.
void NameFormsTest::oneTypedNameGivesOneCopy_data()
{
    QTest::addColumn<QByteArrayList>("onDisk");
    QTest::addColumn<Files>("inDestination"); // before the job
    QTest::addColumn<QByteArrayList>("typed");
    QTest::addColumn<Files>("after");               // the destination after the job
    QTest::addColumn<QByteArrayList>("foundThere"); // first hits of names the destination held
    QTest::addColumn<QByteArrayList>("passedOver"); // "hit <- the copy it lost to" ("" for the destination's)

    const QByteArray cafeC = composed(cafe);
    const QByteArray cafeD = decomposed(cafe);
    // Across folders, walk order beats exactness: A's decomposed item is copied first, and B's
    // item loses to it even though its bytes are the ones typed.
    QTest::newRow("decomposed first, composed next, composed typed")
        << QByteArrayList{"A/" + cafeD, "B/" + cafeC} << Files{} << QByteArrayList{cafeC}
        << Files{{cafeD, "A/" + cafeD}} << QByteArrayList{} << QByteArrayList{"B/" + cafeC + " <- A/" + cafeD};
    // Typing both forms does not earn a second copy here. Compare the walk table's row with both
    // forms in one folder, where each typed name takes its own bytes and two copies result.
    QTest::newRow("both forms typed, each listed in a folder of its own")
        << QByteArrayList{"A/" + cafeD, "B/" + cafeC} << Files{} << QByteArrayList{cafeC, cafeD}
        << Files{{cafeD, "A/" + cafeD}} << QByteArrayList{} << QByteArrayList{"B/" + cafeC + " <- A/" + cafeD};
    // Comparing bytes would see no clash and put a second, identical-looking name beside the
    // user's file. The item is reported as found there instead.
    QTest::newRow("the destination holds the composed form of the item")
        << QByteArrayList{"A/" + cafeD} << Files{{cafeC, "the user's"}} << QByteArrayList{cafeD}
        << Files{{cafeC, "the user's"}} << QByteArrayList{"A/" + cafeD} << QByteArrayList{};
    // The first hit goes to foundThere and the later one to passedOver, with nothing after the
    // arrow because no copy of this job beat it.
    QTest::newRow("the destination holds the decomposed form of the typed name")
        << QByteArrayList{"A/" + cafeC, "B/" + cafeC} << Files{{cafeD, "the user's"}} << QByteArrayList{cafeC}
        << Files{{cafeD, "the user's"}} << QByteArrayList{"A/" + cafeC} << QByteArrayList{"B/" + cafeC + " <- "};
    QTest::newRow("a name already there, met in three folders")
        << QByteArrayList{"A/x.txt", "B/x.txt", "C/x.txt"} << Files{{"x.txt", "the user's"}} << QByteArrayList{"x.txt"}
        << Files{{"x.txt", "the user's"}} << QByteArrayList{"A/x.txt"} << QByteArrayList{"B/x.txt <- ", "C/x.txt <- "};
}

void NameFormsTest::oneTypedNameGivesOneCopy()
{
    QFETCH(QByteArrayList, onDisk);
    QFETCH(Files, inDestination);
    QFETCH(QByteArrayList, typed);
    QFETCH(Files, after);
    QFETCH(QByteArrayList, foundThere);
    QFETCH(QByteArrayList, passedOver);

    using Staging = orvanta::fs::TreeWalk::Staging;
    // The copier alone and with walkers; the copies made by the copier and staged ahead.
    for (const auto& [walkers, staging] :
         {std::pair{1u, Staging::Never}, {16u, Staging::Never}, {16u, Staging::Always}}) {
        QTemporaryDir dir;
        const QByteArray src = QFile::encodeName(dir.path()) + "/R";
        const QByteArray dst = QFile::encodeName(dir.path()) + "/dest";
        QVERIFY(::mkdir(src.constData(), 0755) == 0 && ::mkdir(dst.constData(), 0755) == 0);
        for (const QByteArray& path : onDisk)
            QVERIFY(spelled::writeFile(src + '/' + path, path));
        // The content differs from that of any source file, so overwriting the user's file would
        // show in the comparison even though the name stayed the same.
        for (auto it = inDestination.begin(); it != inDestination.end(); ++it)
            QVERIFY(spelled::writeFile(dst + '/' + it.key(), it.value()));

        RecordingObserver observer(spelled::strings(typed), dst.toStdString());
        orvanta::fs::Copier copier;
        orvanta::fs::TreeWalk walk(observer, copier, walkers, staging);
        walk.run(src.toStdString());
        copier.finish();

        const orvanta::fs::Account& account = copier.account();
        QByteArrayList found;
        // The account gives paths relative to the source folder, such as "A/x.txt", so the
        // expected rows need not know the temporary folder.
        for (const orvanta::fs::Hit& hit : account.foundThere)
            found << QByteArray::fromStdString(hit.from);
        QByteArrayList lost;
        for (const orvanta::fs::PassedOver& hit : account.passedOver)
            lost << QByteArray::fromStdString(hit.from + " <- " + hit.copiedFrom);
        QCOMPARE(spelled::files(dst), after);
        QCOMPARE(found, foundThere);
        // Counts names, not hits: "x.txt" met in three folders gives 1 here and two entries in
        // passedOver.
        QCOMPARE(account.alreadyThere, std::uint64_t(foundThere.size()));
        QCOMPARE(lost, passedOver);
        // Losing to an earlier copy or to a file already there is an expected outcome and must not
        // be recorded as a failed copy.
        QVERIFY(account.notCopied.empty());
    }
}

// Runs without a GUI application, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a source file rather than a header.
QTEST_GUILESS_MAIN(NameFormsTest)
#include "tst_name_forms.moc"
