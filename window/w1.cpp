#include "w1.h"

#include "collect_request.h"
#include "corect.h"
#include "drop_label.h"
#include "edge_locks.h"
#include "job_report.h"
#include "menubar1.h"
#include "message_box.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

#include <limits>

namespace {

const QString browseCaption = QStringLiteral("参照");
const QString namesPrompt = QStringLiteral("収集ファイル名を下に入力（タブ・改行・カンマ区切りのいずれか）");
const QString dropPrompts[2] = {
    QStringLiteral("収集もとフォルダをドロップしてください。"),
    QStringLiteral("収集先フォルダをドロップしてください。"),
};
// What each folder row is for, as assistive technology names the row.
const QString rowRoles[2] = {
    QStringLiteral("収集もとフォルダ"),
    QStringLiteral("収集先フォルダ"),
};
const QString noFolderYet = QStringLiteral("未選択");

QString rowName(int row, const QString& folder)
{
    return rowRoles[row] + QStringLiteral(": ") + folder;
}

const QString collectCaption = QStringLiteral("収集");
const QString stopCaption = QStringLiteral("停止");

// The key as this platform writes it, then what it does.
QString keyDescription(QKeyCombination key, const QString& what)
{
    return QKeySequence(key).toString(QKeySequence::NativeText) + QStringLiteral(" キーで") + what;
}

constexpr QSize contentSize(419, 388);
constexpr QSize minimumContent(64, 64);
constexpr QSize maximumContent(32000, 32000);
constexpr int tickMilliseconds = 100;
constexpr int rowFontPoints = 10;

constexpr Qt::Edges allEdges = Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge;
constexpr Qt::Edges topRight = Qt::TopEdge | Qt::RightEdge;
constexpr Qt::Edges leftTopRight = Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge;
constexpr Qt::Edges rightBottom = Qt::RightEdge | Qt::BottomEdge;
constexpr Qt::Edges leftRightBottom = Qt::LeftEdge | Qt::RightEdge | Qt::BottomEdge;

QFont sizedFont(int points)
{
    QFont font;
    font.setPointSize(points);
    return font;
}

// A button that is clicked with the mouse only: it never takes the focus.
QPushButton* makeBevelButton(const QString& caption, QWidget* parent)
{
    auto* button = new QPushButton(caption, parent);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoDefault(false);
    return button;
}

// Labels show their text as it is: a folder's name is no markup. They draw no
// background of their own, so the folder rows' boxes show whole.
template <typename Label> Label* makeLabel(const QString& text, QWidget* parent)
{
    auto* label = new Label(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A white box with a thin black border.
QFrame* makeRectangle(QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setFrameStyle(QFrame::Box | QFrame::Plain);
    frame->setLineWidth(1);
    QPalette palette = frame->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    frame->setPalette(palette);
    frame->setAutoFillBackground(true);
    return frame;
}

// One line for the names, however tall it is drawn: Tab moves the focus on,
// Return inserts nothing, and there is no limit on the length of the text.
QLineEdit* makeNameField(QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setMaxLength(std::numeric_limits<int>::max());
    field->setAcceptDrops(false);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    field->setPalette(palette);
    return field;
}

} // namespace

W1::W1()
{
    setWindowTitle(QStringLiteral("Orvanta"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setMenuBar(MenuBar1::instance());

    auto* area = new QWidget(this);
    area->resize(contentSize);
    setCentralWidget(area);
    locks_ = new EdgeLocks(this);
    createControls(area);
    setTabChain();
    fitContentArea();

    folderDialog_ = [](QWidget* parent) { return QFileDialog::getExistingDirectory(parent); };

    corect1_ = new corect(*this, this);
    Timer1_ = new QTimer(this);
    Timer1_->setInterval(tickMilliseconds);
    Timer1_->setSingleShot(false);
    connect(Timer1_, &QTimer::timeout, this, &W1::tick);
    Timer1_->start();
}

W1::~W1()
{
    // The worker works on this window's job state, which goes before QObject
    // would delete it as a child.
    delete corect1_;
    // The menu bar outlives any one window.
    if (auto* bar = qobject_cast<MenuBar1*>(menuWidget()))
        bar->setParent(nullptr);
}

W1* W1::instance()
{
    static QPointer<W1> window;
    if (!window) {
        window = new W1;
        window->show();
    }
    return window;
}

void W1::setFolderDialog(FolderDialog dialog)
{
    folderDialog_ = std::move(dialog);
}

// The controls in the order in which they stack, each at its place in the
// content area and locked to the edges that it follows.
void W1::createControls(QWidget* area)
{
    auto place = [this](QWidget* control, QRect geometry, Qt::Edges edges) {
        control->setGeometry(geometry);
        locks_->lock(control, edges);
    };
    // The labels sit in their rectangles but are placed in window coordinates.
    auto placeInRectangle = [&place](QWidget* label, QFrame* rectangle, QRect geometry) {
        place(label, geometry.translated(-rectangle->pos()), leftTopRight);
    };

    filelistfield_ = makeNameField(area);
    place(filelistfield_, {11, 99, 396, 253}, allEdges);

    san_[0] = makeBevelButton(browseCaption, area);
    san_[0]->setFont(sizedFont(rowFontPoints));
    place(san_[0], {359, 14, 48, 22}, topRight);

    msgtext_ = makeLabel<QLabel>(namesPrompt, area);
    place(msgtext_, {11, 76, 396, 20}, leftTopRight);

    rect_[0] = makeRectangle(area);
    place(rect_[0], {8, 13, 339, 23}, leftTopRight);

    drop_[0] = makeLabel<DropLabel>(dropPrompts[0], rect_[0]);
    drop_[0]->setFont(sizedFont(rowFontPoints));
    placeInRectangle(drop_[0], rect_[0], {11, 15, 336, 21});

    san_[1] = makeBevelButton(browseCaption, area);
    san_[1]->setFont(sizedFont(rowFontPoints));
    place(san_[1], {359, 42, 48, 22}, topRight);

    rect_[1] = makeRectangle(area);
    place(rect_[1], {8, 41, 339, 23}, leftTopRight);

    drop_[1] = makeLabel<DropLabel>(dropPrompts[1], rect_[1]);
    drop_[1]->setFont(sizedFont(rowFontPoints));
    placeInRectangle(drop_[1], rect_[1], {11, 43, 336, 21});

    PushButton1_ = new QPushButton(collectCaption, area);
    PushButton1_->setAutoDefault(false);
    PushButton1_->setDefault(false);
    place(PushButton1_, {327, 359, 80, 20}, rightBottom);

    msgtext2_ = makeLabel<StatusLabel>(QStringLiteral("\r"), area);
    place(msgtext2_, {13, 360, 267, 20}, leftRightBottom);

    BevelButton1_ = makeBevelButton(stopCaption, area);
    place(BevelButton1_, {286, 358, 36, 22}, rightBottom);

    nameForAssistiveTechnology();
    addWindowShortcuts();

    for (int row = 0; row < 2; ++row) {
        connect(san_[row], &QPushButton::clicked, this, [this, row] { browse(row); });
        connect(drop_[row], &DropLabel::dropped, this, [this, row](const QList<QUrl>& urls) { dropOn(row, urls); });
    }
    connect(PushButton1_, &QPushButton::clicked, this, &W1::collect);
    connect(BevelButton1_, &QPushButton::clicked, this, &W1::stop);
}

// Names that a screen reader speaks for the controls whose caption does not
// say what they are; the captions stay as they are. The buttons that never
// take the focus are described by their keys. The status line names itself
// (StatusLabel).
void W1::nameForAssistiveTechnology()
{
    msgtext_->setBuddy(filelistfield_);
    for (int row = 0; row < 2; ++row) {
        san_[row]->setAccessibleName(rowRoles[row] + QStringLiteral("を参照"));
        san_[row]->setAccessibleDescription(
            keyDescription(browseKeys[row], rowRoles[row] + QStringLiteral("を選びます")));
        rect_[row]->setAccessibleName(rowRoles[row]);
        drop_[row]->setAccessibleName(rowName(row, noFolderYet));
    }
    BevelButton1_->setAccessibleDescription(keyDescription(stopKey, QStringLiteral("収集を停止します")));
}

// The keys run what their buttons run, wherever the focus is in the window:
// the name field binds none of them.
void W1::addWindowShortcuts()
{
    auto add = [this](QKeyCombination key, auto command) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, command);
    };
    for (int row = 0; row < 2; ++row)
        add(browseKeys[row], [this, row] { browse(row); });
    add(stopKey, &W1::stop);
}

// The order of the tab indexes; only the name field and the Collect button
// take the focus.
void W1::setTabChain()
{
    QWidget* const order[]
        = {filelistfield_, san_[0], drop_[0], msgtext_, drop_[1], san_[1], PushButton1_, msgtext2_, BevelButton1_};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

// Sizes the window so that the area below the menu bar has the content size;
// where the menu bar is the system's, it takes no room in the window.
void W1::fitContentArea()
{
    int menuHeight = 0;
    if (!menuBar()->isNativeMenuBar()) {
        menuHeight = menuBar()->heightForWidth(contentSize.width());
        if (menuHeight < 0)
            menuHeight = menuBar()->sizeHint().height();
    }
    const QSize menu(0, menuHeight);
    setMinimumSize(minimumContent + menu);
    setMaximumSize(maximumContent + menu);
    resize(contentSize + menu);
}

void W1::browse(int row)
{
    const QString path = folderDialog_(this);
    if (!path.isEmpty())
        chooseFolder(row, path);
}

// A dropped URL carries the folder's path as bytes, percent-encoded: they are
// taken as they are, so that a name that is not valid in the file-name
// encoding still names its folder.
void W1::dropOn(int row, const QList<QUrl>& urls)
{
    if (!urls.isEmpty() && urls.first().isLocalFile())
        chooseFolderBytes(row, QByteArray::fromPercentEncoding(urls.first().path(QUrl::FullyEncoded).toLatin1()));
}

// The row's label shows the folder's path, and its accessible name says
// which folder it is and where.
void W1::showFolder(int row, const QString& shown)
{
    drop_[row]->setText(shown);
    drop_[row]->setAccessibleName(rowName(row, shown));
}

// Makes a folder given as text the row's folder; anything else leaves the row
// as it was. Text that cannot name the folder exactly (its bytes were lost on
// the way) still sets the row, with no bytes, so that the job reports it
// could not reach the folder rather than search nothing.
void W1::chooseFolder(int row, const QString& path)
{
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const std::optional<std::string> bytes = exactFolderBytes(folder);
    if (bytes && !isFolder(*bytes))
        return;
    showFolder(row, QDir::toNativeSeparators(folder));
    setFolder(row, folder, bytes.value_or(std::string()));
}

// Makes a folder given by its bytes on disk the row's folder, shown with
// replacement characters for bytes that are not valid in the file-name
// encoding; anything but a folder leaves the row as it was.
void W1::chooseFolderBytes(int row, const QByteArray& path)
{
    // Latin-1 maps each byte to one character and back, so the path can be
    // tidied as text without losing a byte.
    const QByteArray folder = QDir::cleanPath(QString::fromLatin1(path)).toLatin1();
    if (!folder.startsWith('/') || !isFolder(folder.toStdString()))
        return;
    const QString shown = QFile::decodeName(folder);
    showFolder(row, QDir::toNativeSeparators(shown));
    setFolder(row, shown, folder.toStdString());
}

void W1::collect()
{
    const QString refusal = prepareCollect(*this, filelistfield_->text());
    if (!refusal.isEmpty()) {
        showMessage(this, refusal);
        return;
    }
    if (!Timer1_->isActive())
        Timer1_->start();
    corect1_->request();
}

void W1::stop()
{
    corect1_->stop();
}

// The timer goes off only once the worker has ended, so the label ends on the
// worker's last text. The worker is asked first: once it has ended, the text
// read after that is its last one.
void W1::tick()
{
    const bool workerEnded = !corect1_->isRunning();
    const Progress now = progress();
    msgtext2_->showStatus(now.text);
    if (now.stopped && workerEnded) {
        Timer1_->stop();
        reportEnd();
    }
}

// Tells what the job that has just ended could not do, if anything.
void W1::reportEnd()
{
    const std::optional<orvanta::fs::Account> account = takeAccount();
    if (!account)
        return;
    JobReport::log(*account);
    if (const std::optional<JobReport::Text> report = JobReport::describe(*account))
        openReport(this, *report);
}

// Closing the window ends the program. A collection under way is stopped
// first, and the copy in progress is dropped, so no partial file stays.
void W1::closeEvent(QCloseEvent* event)
{
    corect1_->abandon();
    event->accept();
    QCoreApplication::exit(0);
}
