/*
 * Checks that a folder picked in the dialog or dropped on a label reaches its own row as label
 * text, as a text path and as raw bytes, and leaves the other row alone. The tables name folders
 * through path(), and checkRow() compares all three forms for the row under test and, given "",
 * for the untouched one. A callback stands in for the dialog, and sendDrop() plays the file
 * manager with an enter event followed by a drop. Names that are not valid UTF-8 are made and
 * removed with plain system calls, because Qt's text paths cannot carry them.
 */
#include "drop_label.h"
#include "file_types.h"
#include "fixture_tree.h"
#include "w1.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

// Choosing the two folders: by the browse buttons and by dropping on a row's
// label. Fixture names: "A" and "B" are folders, "f.txt" is a file; a name
// starting with "/" is taken as it is; "" is a cancelled dialog.
class FolderSelectionTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void browse_data();
    void browse();
    void drop_data();
    void drop();
    void droppedFolderKeepsItsBytes_data();
    void droppedFolderKeepsItsBytes();
    void dialogTextThatLostBytesReachesNothing();
    void longPathIsShortenedOnScreenOnly();
    void fileTypes();

private:
    QString path(const QString& name) const;
    QString shown(const QString& name) const;
    void checkRow(int row, const QString& folder);
    static bool sendDrop(QWidget* target, const QMimeData& mime);

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<W1> window_;
};

const QString prompts[2] = {"収集もとフォルダをドロップしてください。", "収集先フォルダをドロップしてください。"};

// Qt Test runs this again for each data row, so no row starts with a folder chosen by the one
// before.
void FolderSelectionTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    // The slash in "<b>C</b>" makes it two levels, a folder "b>" inside "<b>C<", so makeDir() has
    // to create the parent as well.
    QVERIFY(fixture::makeDir(path("A")) && fixture::makeDir(path("B")) && fixture::makeDir(path("<b>C</b>")));
    QVERIFY(fixture::writeFile(path("f.txt"), "file"));
    window_ = std::make_unique<W1>();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

// The window goes first, so the folders it holds still exist while it is being destroyed.
void FolderSelectionTest::cleanup()
{
    window_.reset();
    dir_.reset();
}

QString FolderSelectionTest::path(const QString& name) const
{
    // Both cases must bypass filePath(), which answers an absolute name with an empty string and
    // "" with the temporary folder itself; a cancelled dialog would then look like a real choice.
    if (name.isEmpty() || name.startsWith('/'))
        return name;
    return dir_->filePath(name);
}

// What a row shows and holds once `name` is its folder; "" for no folder.
QString FolderSelectionTest::shown(const QString& name) const
{
    return QDir::toNativeSeparators(path(name));
}

// A failed QCOMPARE returns from this helper only: the test is marked as failed, but its caller
// runs on.
void FolderSelectionTest::checkRow(int row, const QString& folder)
{
    QCOMPARE(window_->drop(row)->text(), folder.isEmpty() ? prompts[row] : shown(folder));
    QCOMPARE(row == 0 ? window_->sourceFolder() : window_->destinationFolder(), path(folder));
    // Encoding the text again gives the right bytes only for names that text can carry, so the
    // tests with other names compare the bytes themselves.
    QCOMPARE(row == 0 ? window_->sourceFolderBytes() : window_->destinationFolderBytes(),
             QFile::encodeName(path(folder)).toStdString());
}

void FolderSelectionTest::browse_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QStringList>("answers"); // the dialog's answer at each press
    QTest::addColumn<QString>("folder");

    QTest::newRow("source chosen") << 0 << QStringList{"A"} << "A";
    QTest::newRow("destination chosen") << 1 << QStringList{"A"} << "A";
    QTest::newRow("cancel before any choice") << 0 << QStringList{""} << "";
    // Two presses: the first is answered with A, the second with "", and the row must still hold
    // A.
    QTest::newRow("cancel keeps the earlier folder") << 1 << QStringList{"A", ""} << "A";
    QTest::newRow("a new choice replaces the old") << 0 << QStringList{"A", "B"} << "B";
    QTest::newRow("a file is not taken") << 1 << QStringList{"A", "f.txt"} << "A";
    // init() never makes "gone", so the path is well formed but leads nowhere.
    QTest::newRow("a missing folder is not taken") << 0 << QStringList{"A", "gone"} << "A";
    QTest::newRow("the root of a volume") << 0 << QStringList{"/"} << "/";
    QTest::newRow("markup is shown as it is") << 1 << QStringList{"<b>C</b>"} << "<b>C</b>";
}

void FolderSelectionTest::browse()
{
    QFETCH(int, row);
    QFETCH(QStringList, answers);
    QFETCH(QString, folder);

    QList<QWidget*> parents;
    for (const QString& answer : answers) {
        // The callback holds answer and parents by reference, so it is set anew for each press and
        // must be called while this pass of the loop lasts.
        window_->setFolderDialog([&](QWidget* parent) {
            parents.append(parent);
            return path(answer);
        });
        QTest::mouseClick(window_->san(row), Qt::LeftButton);
    }
    // One entry for each press, all of them the window: a press that opened no dialog, or opened
    // two, would change the length.
    QCOMPARE(parents, QList<QWidget*>(answers.size(), window_.get()));
    checkRow(row, folder);
    checkRow(1 - row, "");
}

void FolderSelectionTest::drop_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("earlier");     // the row's folder before the drop
    QTest::addColumn<QStringList>("dragged"); // null: a drag without files
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("folder");

    QTest::newRow("folder on the source") << 0 << "" << QStringList{"A"} << true << "A";
    QTest::newRow("folder on the destination") << 1 << "" << QStringList{"A"} << true << "A";
    QTest::newRow("another folder replaces") << 0 << "A" << QStringList{"B"} << true << "B";
    QTest::newRow("only the first of several") << 1 << "" << QStringList{"B", "A"} << true << "B";
    // Being taken and changing the row are separate: the label accepts any drag with files, and
    // the row then ignores what is not a folder.
    QTest::newRow("file changes nothing") << 0 << "A" << QStringList{"f.txt"} << true << "A";
    // Only the first entry counts, so the row stays empty although A follows the file.
    QTest::newRow("file first, folder second") << 1 << "" << QStringList{"f.txt", "A"} << true << "";
    QTest::newRow("root of a volume") << 1 << "" << QStringList{"/"} << true << "/";
    QTest::newRow("drag without files") << 0 << "A" << QStringList() << false << "A";
}

void FolderSelectionTest::drop()
{
    QFETCH(int, row);
    QFETCH(QString, earlier);
    QFETCH(QStringList, dragged);
    QFETCH(bool, taken);
    QFETCH(QString, folder);

    if (!earlier.isEmpty())
        window_->dropOn(row, {QUrl::fromLocalFile(path(earlier))});
    QMimeData mime;
    if (dragged.isEmpty()) {
        // The text is the path of the real folder A and the row holds A already, so it is the
        // refusal, not the row's content, that shows plain text is not read as a path.
        mime.setText(path("A"));
    } else {
        QList<QUrl> urls;
        for (const QString& name : dragged)
            urls.append(QUrl::fromLocalFile(path(name)));
        mime.setUrls(urls);
    }
    QCOMPARE(sendDrop(window_->drop(row), mime), taken);
    checkRow(row, folder);
    checkRow(1 - row, "");
}

// Drags the data onto the target and drops it there, as the file manager
// would; tells whether the target took the drag.
bool FolderSelectionTest::sendDrop(QWidget* target, const QMimeData& mime)
{
    const QPoint centre = target->rect().center();
    // With all three actions on offer the target has to pick copy itself; after a move the source
    // of a real drag may delete the folder.
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(centre, offered, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (enter.isAccepted() && enter.dropAction() != Qt::CopyAction)
        return false;
    QDropEvent drop(QPointF(centre), offered, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return enter.isAccepted() && drop.isAccepted() && drop.dropAction() == Qt::CopyAction;
}

void FolderSelectionTest::droppedFolderKeepsItsBytes_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QByteArray>("name"); // below the temporary folder, as bytes

    QTest::newRow("not valid UTF-8, source") << 0 << QByteArray("caf\xe9");
    QTest::newRow("not valid UTF-8, destination") << 1 << QByteArray("caf\xe9");
    QTest::newRow("below a folder not valid UTF-8") << 0 << QByteArray("caf\xe9/inner");
    // A literal percent sign shows how often the path is decoded: it travels as "a%20b%2520c",
    // which gives the name back when decoded once and "a b c" when decoded twice.
    QTest::newRow("percent sign and space") << 1 << QByteArray("a b%20c");
    QTest::newRow("UTF-8") << 0 << QByteArray("\xe6\x97\xa5\xe6\x9c\xac");
}

// A drop from the file manager gives the folder's path as percent-encoded
// bytes: the row keeps those very bytes, and shows them as text with
// replacement characters where they are not UTF-8.
void FolderSelectionTest::droppedFolderKeepsItsBytes()
{
    QFETCH(int, row);
    QFETCH(QByteArray, name);
    const QByteArray base = QFile::encodeName(dir_->path());
    const QByteArray folder = base + '/' + name;
    // Makes the parents from the outside in. The first pass tries the temporary folder itself,
    // which exists, so results are ignored here; for "caf\xe9/inner" the second pass makes
    // "caf\xe9", and the checked call below makes "inner".
    for (qsizetype slash = base.size(); slash >= 0; slash = folder.indexOf('/', slash + 1))
        ::mkdir(folder.left(slash).constData(), 0755);
    QVERIFY(::mkdir(folder.constData(), 0755) == 0);

    QMimeData mime;
    // The list is written by hand as bytes, since going through text would already lose the name.
    // Slashes stay unencoded and CRLF ends the entry.
    mime.setData("text/uri-list", "file://" + folder.toPercentEncoding("/") + "\r\n");
    const bool taken = sendDrop(window_->drop(row), mime);
    // The results are copied out and the folders removed before any check, because a failing check
    // returns at once and would leave them behind.
    const std::string kept = row == 0 ? window_->sourceFolderBytes() : window_->destinationFolderBytes();
    const QString text = row == 0 ? window_->sourceFolder() : window_->destinationFolder();
    // Goes from the inside out, as rmdir takes only empty folders, and stops before the temporary
    // folder, which dir_ removes.
    for (qsizetype slash = folder.size(); slash > base.size(); slash = folder.lastIndexOf('/', slash - 1))
        ::rmdir(folder.left(slash).constData());

    QVERIFY(taken);
    QCOMPARE(QByteArray::fromStdString(kept), folder);
    QCOMPARE(text, QFile::decodeName(folder));
    QCOMPARE(window_->drop(row)->text(), QDir::toNativeSeparators(QFile::decodeName(folder)));
    checkRow(1 - row, "");
}

// The dialog gives text; where the text lost bytes of the folder's name the
// row still takes the choice, but with no bytes, so that the job reports it
// could not reach the folder rather than searching nothing.
void FolderSelectionTest::dialogTextThatLostBytesReachesNothing()
{
    const QByteArray folder = QFile::encodeName(dir_->path()) + "/caf\xe9";
    QVERIFY(::mkdir(folder.constData(), 0755) == 0);
    // The stray byte is now a replacement character, so encoding this text again would name a
    // different folder.
    const QString text = QFile::decodeName(folder);
    window_->setFolderDialog([&](QWidget*) { return text; });
    QTest::mouseClick(window_->san(1), Qt::LeftButton);
    ::rmdir(folder.constData());

    QCOMPARE(window_->drop(1)->text(), QDir::toNativeSeparators(text));
    QCOMPARE(window_->destinationFolder(), text);
    QCOMPARE(window_->destinationFolderBytes(), std::string());
    checkRow(0, "");
}

void FolderSelectionTest::longPathIsShortenedOnScreenOnly()
{
    // 125 characters below the temporary folder, far more than a label 336 px wide can show.
    const QString name = QString("L").repeated(60) + "/" + QString("M").repeated(60) + "/end";
    QVERIFY(fixture::makeDir(path(name)));
    window_->dropOn(0, {QUrl::fromLocalFile(path(name))});

    DropLabel* label = window_->drop(0);
    QCOMPARE(label->text(), shown(name));
    const QString onScreen = label->shownText();
    // The cut, marked by an ellipsis, falls in the middle, so both the start of the path and the
    // folder's own name stay readable; text() keeps the whole path.
    QVERIFY(onScreen.contains(QChar(0x2026)));
    QVERIFY(onScreen.startsWith(shown(name).left(3)));
    QVERIFY(onScreen.endsWith("MM/end"));
    QVERIFY(label->fontMetrics().horizontalAdvance(onScreen) <= label->contentsRect().width());
    QCOMPARE(label->size(), QSize(336, 21));
}

void FolderSelectionTest::fileTypes()
{
    const QList<FileType>& all = FileTypes1::all();
    QCOMPARE(all.size(), 3);
    // Addresses are compared, not values: the list has to hold the very objects the accessors
    // return, in this order.
    QCOMPARE(&all[0], &FileTypes1::SpecialFolder());
    QCOMPARE(&all[1], &FileTypes1::SpecialDisk());
    QCOMPARE(&all[2], &FileTypes1::SpecialAny());
    const QStringList names{"special/folder", "special/disk", "special/any"};
    const QStringList types{"fold", "disk", "????"};
    const QStringList creators{"MACS", "MACS", "????"};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(all[i].name, names[i]);
        QCOMPARE(all[i].macType, types[i]);
        QCOMPARE(all[i].macCreator, creators[i]);
        QVERIFY(all[i].extensions.isEmpty() && all[i].mimeType.isEmpty() && all[i].conformsTo.isEmpty());
        QVERIFY(all[i].imported);
    }
}

QTEST_MAIN(FolderSelectionTest)
#include "tst_folder_selection.moc"
