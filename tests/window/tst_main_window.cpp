/*
 * Checks the window from the outside: its flags and fonts, the exact places of its controls at two
 * sizes, the tab order, and which keys and widgets do something. Each test gets a new window whose
 * folder dialog cancels at once, and calls showWindow() where it needs the window active.
 * control() turns a name and a row from a data table into a widget, and placeInContent() gives its
 * place free of the menu bar and of nested parents. One test runs real jobs on a temporary tree
 * and waits for the timer to stop before it looks at the result.
 */
#include "drop_label.h"
#include "fixture_tree.h"
#include "message_box_catcher.h"
#include "w1.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

// The window's look and feel: its settings, where its controls sit before and
// after a resize, what they say, and how the keyboard and drops reach them.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void windowSettings();
    void controlsFollowTheirEdgeLocks_data();
    void controlsFollowTheirEdgeLocks();
    void sizeStaysWithinItsLimits();
    void tabMovesBetweenFieldAndCollectButton();
    void returnAndEscapeNeverPressCollect();
    void bevelButtonsNeverTakeFocus();
    void keysFromTheNameFieldDoWhatTheButtonsDo_data();
    void keysFromTheNameFieldDoWhatTheButtonsDo();
    void onlyTheFolderLabelsTakeDrops();

private:
    QWidget* control(const QString& name, int row) const;
    QRect placeInContent(const QWidget* widget) const;
    void showWindow();

    std::unique_ptr<W1> window_;
};

void MainWindowTest::init()
{
    window_ = std::make_unique<W1>();
    // An empty answer is a cancelled dialog, so a test can click a browse button without a dialog
    // that takes the focus or waits for a user.
    window_->setFolderDialog([](QWidget*) { return QString(); });
}

void MainWindowTest::cleanup()
{
    window_.reset();
}

void MainWindowTest::showWindow()
{
    window_->show();
    // Being active matters more than being visible here: until then QApplication::focusWidget()
    // can be null and the focus checks would fail.
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
}

// The row counts only for san, rect and drop; the single controls ignore it. An unknown name gives
// null, which the caller has to check before use.
QWidget* MainWindowTest::control(const QString& name, int row) const
{
    W1& w = *window_;
    if (name == "filelistfield")
        return w.filelistfield();
    if (name == "san")
        return w.san(row);
    if (name == "msgtext")
        return w.msgtext();
    if (name == "rect")
        return w.rect(row);
    if (name == "drop")
        return w.drop(row);
    if (name == "PushButton1")
        return w.PushButton1();
    if (name == "msgtext2")
        return w.msgtext2();
    if (name == "BevelButton1")
        return w.BevelButton1();
    return nullptr;
}

// A control's place in the content area below the menu bar.
QRect MainWindowTest::placeInContent(const QWidget* widget) const
{
    // pos() would not do, because the folder labels are children of their frames: drop 0 is at
    // (11, 15) in the content but only (3, 2) inside rect 0, which starts at (8, 13).
    return QRect(widget->mapTo(window_->centralWidget(), QPoint(0, 0)), widget->size());
}

void MainWindowTest::windowSettings()
{
    showWindow();
    QCOMPARE(window_->windowTitle(), QString("Orvanta"));
    // The size is that of the content; the menu bar's height comes on top of it.
    QCOMPARE(window_->centralWidget()->size(), QSize(419, 388));
    QCOMPARE(window_->menuBar()->actions().size(), 2);

    const Qt::WindowFlags flags = window_->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowFullscreenButtonHint));
    QVERIFY(!window_->isFullScreen());

    QCOMPARE(window_->filelistfield()->text(), QString());
    QVERIFY(!window_->filelistfield()->isReadOnly());
    QCOMPARE(window_->filelistfield()->echoMode(), QLineEdit::Normal);
    QCOMPARE(window_->filelistfield()->placeholderText(), QString());
    QVERIFY(window_->PushButton1()->focusPolicy() != Qt::NoFocus);
    QVERIFY(!window_->PushButton1()->isDefault());
    QVERIFY(!window_->PushButton1()->autoDefault());
    // The casts give the list one element type, since drop() returns a DropLabel pointer.
    for (QLabel* label : {window_->msgtext(), window_->msgtext2(), static_cast<QLabel*>(window_->drop(0)),
                          static_cast<QLabel*>(window_->drop(1))}) {
        // Plain text keeps a folder name such as "<b>C</b>" from being rendered as markup.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(!label->wordWrap());
        QCOMPARE(label->textInteractionFlags() & Qt::TextSelectableByMouse, Qt::TextInteractionFlags());
    }
    QCOMPARE(window_->rect(0)->palette().color(QPalette::Window), QColor(Qt::white));
    QCOMPARE(window_->rect(0)->frameShape(), QFrame::Box);
    QCOMPARE(window_->drop(0)->parentWidget(), window_->rect(0));
    QCOMPARE(window_->drop(1)->parentWidget(), window_->rect(1));
}

// A control locked to both opposite edges stretches, and one locked to the far edge moves. With
// 100 by 50 px more, filelistfield keeps its corner and goes from 396 x 253 to 496 x 303, while
// BevelButton1 keeps its 36 x 22 and goes from (286, 358) to (386, 408).
void MainWindowTest::controlsFollowTheirEdgeLocks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("points"); // 0: the system font's own size
    QTest::addColumn<QRect>("start");
    QTest::addColumn<QRect>("grown"); // 100 px wider, 50 px taller

    QTest::newRow("filelistfield") << "filelistfield" << 0 << QString() << 0 << QRect(11, 99, 396, 253)
                                   << QRect(11, 99, 496, 303);
    QTest::newRow("san 0") << "san" << 0 << "参照" << 10 << QRect(359, 14, 48, 22) << QRect(459, 14, 48, 22);
    QTest::newRow("msgtext") << "msgtext" << 0 << "収集ファイル名を下に入力（タブ・改行・カンマ区切りのいずれか）" << 0
                             << QRect(11, 76, 396, 20) << QRect(11, 76, 496, 20);
    QTest::newRow("rect 0") << "rect" << 0 << QString() << 0 << QRect(8, 13, 339, 23) << QRect(8, 13, 439, 23);
    QTest::newRow("drop 0") << "drop" << 0 << "収集もとフォルダをドロップしてください。" << 10 << QRect(11, 15, 336, 21)
                            << QRect(11, 15, 436, 21);
    QTest::newRow("san 1") << "san" << 1 << "参照" << 10 << QRect(359, 42, 48, 22) << QRect(459, 42, 48, 22);
    QTest::newRow("rect 1") << "rect" << 1 << QString() << 0 << QRect(8, 41, 339, 23) << QRect(8, 41, 439, 23);
    QTest::newRow("drop 1") << "drop" << 1 << "収集先フォルダをドロップしてください。" << 10 << QRect(11, 43, 336, 21)
                            << QRect(11, 43, 436, 21);
    QTest::newRow("PushButton1") << "PushButton1" << 0 << "収集" << 0 << QRect(327, 359, 80, 20)
                                 << QRect(427, 409, 80, 20);
    // Mixed case: it stretches sideways from 267 to 367 but only moves down, from 360 to 410.
    QTest::newRow("msgtext2") << "msgtext2" << 0 << QString() << 0 << QRect(13, 360, 267, 20)
                              << QRect(13, 410, 367, 20);
    QTest::newRow("BevelButton1") << "BevelButton1" << 0 << "停止" << 0 << QRect(286, 358, 36, 22)
                                  << QRect(386, 408, 36, 22);
}

void MainWindowTest::controlsFollowTheirEdgeLocks()
{
    QFETCH(QString, name);
    QFETCH(int, row);
    QFETCH(QString, text);
    QFETCH(int, points);
    QFETCH(QRect, start);
    QFETCH(QRect, grown);

    showWindow();
    QWidget* widget = control(name, row);
    QVERIFY(widget);
    QCOMPARE(placeInContent(widget), start);

    // msgtext2 is left out because the tick rewrites it: it starts as "\r" and is emptied by the
    // first tick, so its text depends on the moment.
    if (auto* label = qobject_cast<QLabel*>(widget); label && name != "msgtext2")
        QCOMPARE(label->text(), text);
    if (auto* button = qobject_cast<QPushButton*>(widget))
        QCOMPARE(button->text(), text);
    const QFont systemFont = QApplication::font(widget);
    QCOMPARE(widget->font().family(), systemFont.family());
    QVERIFY(!widget->font().bold() && !widget->font().italic() && !widget->font().underline());
    QCOMPARE(widget->font().pointSize(), points ? points : systemFont.pointSize());

    const QSize content = window_->centralWidget()->size();
    // The menu bar keeps its height, so growing the window by this much grows the content by the
    // same amount.
    window_->resize(window_->size() + QSize(100, 50));
    QTRY_COMPARE(window_->centralWidget()->size(), content + QSize(100, 50));
    QCOMPARE(placeInContent(widget), grown);

    // Going back must land on the starting place exactly, so a resize may not leave an offset that
    // adds up.
    window_->resize(window_->size() - QSize(100, 50));
    QTRY_COMPARE(window_->centralWidget()->size(), content);
    QCOMPARE(placeInContent(widget), start);
}

void MainWindowTest::sizeStaysWithinItsLimits()
{
    showWindow();
    window_->resize(10, 10);
    // The request for 10 x 10 is far below the limit, and the content stops at 64 x 64.
    QTRY_COMPARE(window_->centralWidget()->size(), QSize(64, 64));
    // Not tried for real: a window that large would need gigabytes to draw.
    const QSize menuBar = window_->size() - window_->centralWidget()->size();
    // The maximum applies to the whole window, so the menu bar's height is taken off to get the
    // limit of the content.
    QCOMPARE(window_->maximumSize() - menuBar, QSize(32000, 32000));
}

void MainWindowTest::tabMovesBetweenFieldAndCollectButton()
{
    showWindow();
    QLineEdit* field = window_->filelistfield();
    QTRY_COMPARE(QApplication::focusWidget(), field);
    QTest::keyClicks(field, "a.txt");

    QTest::keyClick(field, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), window_->PushButton1());
    // The field and this button form the whole tab cycle: Tab from the button wraps to the field,
    // and Backtab from the field wraps to the button. The browse and stop buttons are not in it.
    QTest::keyClick(window_->PushButton1(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), field);
    QTest::keyClick(field, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), window_->PushButton1());

    // Tab must move the focus and not end up in the text, even though the label above the field
    // names it as a separator.
    QCOMPARE(field->text(), QString("a.txt"));
}

void MainWindowTest::returnAndEscapeNeverPressCollect()
{
    showWindow();
    QSignalSpy pressed(window_->PushButton1(), &QPushButton::clicked);
    // Six key presses in all, three on each widget. The button is included because a focused
    // button is where a key could most easily count as a click.
    for (QWidget* focus :
         {static_cast<QWidget*>(window_->filelistfield()), static_cast<QWidget*>(window_->PushButton1())}) {
        focus->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), focus);
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
            QTest::keyClick(focus, key);
    }
    QCOMPARE(pressed.count(), 0);
    QCOMPARE(window_->filelistfield()->text(), QString());
}

void MainWindowTest::bevelButtonsNeverTakeFocus()
{
    showWindow();
    QTRY_COMPARE(QApplication::focusWidget(), window_->filelistfield());
    for (QPushButton* button : {window_->san(0), window_->san(1), window_->BevelButton1()}) {
        QCOMPARE(button->focusPolicy(), Qt::NoFocus);
        QSignalSpy pressed(button, &QPushButton::clicked);
        QTest::mouseClick(button, Qt::LeftButton);
        // A button without focus must still work, so the click is counted before the focus is
        // checked.
        QCOMPARE(pressed.count(), 1);
        QCOMPARE(QApplication::focusWidget(), window_->filelistfield());
    }
}

// The keys come from the window's own constants, so the table follows when they change. Stop
// appears twice because it must behave both with a job to cut short and with none.
void MainWindowTest::keysFromTheNameFieldDoWhatTheButtonsDo_data()
{
    QTest::addColumn<QKeyCombination>("key");
    QTest::addColumn<int>("dialogRow"); // the row whose folder dialog opens, -1 for none
    QTest::addColumn<bool>("jobRunning");

    QTest::newRow("browse for the source") << W1::browseKeys[0] << 0 << false;
    QTest::newRow("browse for the destination") << W1::browseKeys[1] << 1 << false;
    QTest::newRow("stop a running job") << W1::stopKey << -1 << true;
    QTest::newRow("stop with no job") << W1::stopKey << -1 << false;
}

// The focus stays in the name field and its text as it was. A browse key
// makes the dialog's folder its row's folder; the other row keeps the one
// dropped on it. Stop cuts a running job short. Whatever the key did, the
// next Collect does the whole job.
void MainWindowTest::keysFromTheNameFieldDoWhatTheButtonsDo()
{
    QFETCH(QKeyCombination, key);
    QFETCH(int, dialogRow);
    QFETCH(bool, jobRunning);

    QTemporaryDir dir;
    const QString folders[2] = {dir.filePath("src"), dir.filePath("dst")};
    QStringList names;
    // One file in each of 100 folders, d000/f000.txt to d099/f099.txt, gives the job enough steps
    // for a key to arrive in the middle. Padding to three digits makes the order by number and by
    // alphabet the same, which the last comparison relies on.
    for (int i = 0; i < 100; ++i) {
        names.append(QString("f%1.txt").arg(i, 3, 10, QChar('0')));
        QVERIFY(fixture::writeFile(folders[0] + QString("/d%1/").arg(i, 3, 10, QChar('0')) + names.last(), "x"));
    }
    QVERIFY(fixture::makeDir(folders[1]));
    MessageBoxCatcher catcher; // a copy cut short by Stop is reported
    int dialogs = 0;
    window_->setFolderDialog([&](QWidget*) {
        ++dialogs;
        return dialogRow < 0 ? QString() : folders[dialogRow];
    });
    for (int row = 0; row < 2; ++row) {
        // The row under test stays empty, so only the key's dialog can fill it.
        if (row != dialogRow)
            window_->dropOn(row, {QUrl::fromLocalFile(folders[row])});
    }

    showWindow();
    QLineEdit* field = window_->filelistfield();
    QTRY_COMPARE(QApplication::focusWidget(), field);
    field->setText(names.join(','));
    if (jobRunning)
        window_->collect(); // as 収集 does, but the focus stays in the field
    QTest::keyClick(field, key.key(), key.keyboardModifiers());

    QCOMPARE(dialogs, dialogRow < 0 ? 0 : 1);
    QCOMPARE(QApplication::focusWidget(), field);
    QCOMPARE(field->text(), names.join(','));
    QCOMPARE(window_->sourceFolder(), folders[0]);
    QCOMPARE(window_->destinationFolder(), folders[1]);
    // Stop has to set the flag, and a browse key must leave it unset; -1 marks the Stop rows.
    QCOMPARE(window_->gstop.load(), dialogRow < 0);
    if (jobRunning) {
        QTRY_VERIFY_WITH_TIMEOUT(!window_->Timer1()->isActive(), 30'000);
        QCOMPARE(window_->msgtext2()->text(), QString("終了しました。"));
        // All 100 files in place means Stop came too late to cut anything short, so the row proves
        // nothing and is skipped instead of failed.
        if (fixture::entries(folders[1]).size() == names.size())
            QSKIP("the job was over before the key could be pressed");
        // The report of the cut copy may still be open, and it has to be gone before the click
        // below, as it is modal to the window.
        QTRY_VERIFY(!QApplication::activeModalWidget());
    }

    // After a Stop row the flag is still set and some files may already be in place; this job must
    // clear the one and cope with the other to end with all 100.
    QTest::mouseClick(window_->PushButton1(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!window_->Timer1()->isActive(), 30'000);
    QCOMPARE(window_->msgtext2()->text(), QString("終了しました。"));
    QCOMPARE(fixture::entries(folders[1]), names);
}

void MainWindowTest::onlyTheFolderLabelsTakeDrops()
{
    // Checked on its own because findChildren() does not return the window itself.
    QVERIFY(!window_->acceptDrops());
    const QList<QWidget*> widgets = window_->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        const bool folderLabel = widget == window_->drop(0) || widget == window_->drop(1);
        // A QLineEdit accepts drops by default, so the name field passes only if that was switched
        // off.
        QVERIFY2(widget->acceptDrops() == folderLabel, qPrintable(widget->metaObject()->className()));
    }
}

QTEST_MAIN(MainWindowTest)
#include "tst_main_window.moc"
