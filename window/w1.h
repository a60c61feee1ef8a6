#pragma once

#include "job_state.h"
#include "status_label.h"

#include <QKeyCombination>
#include <QMainWindow>

#include <array>
#include <functional>

class DropLabel;
class EdgeLocks;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QUrl;
class corect;

// The program's one window. Its fields are the state of the collection job
// (JobState), which the worker corect1 shares. Row 0 of the folder rows
// (san, rect and drop of index 0) chooses the source folder, row 1 the
// destination folder.
class W1 : public QMainWindow, public JobState {
    Q_OBJECT

public:
    // The folder-choosing dialog: returns the chosen folder, or an empty
    // string when the user cancels.
    using FolderDialog = std::function<QString(QWidget* parent)>;

    // Keys that work anywhere in the window, for the buttons that never take
    // the focus: a row's browse button, and Stop.
    static constexpr QKeyCombination browseKeys[2] = {Qt::CTRL | Qt::Key_1, Qt::CTRL | Qt::Key_2};
    static constexpr QKeyCombination stopKey = Qt::Key_Escape;

    W1();
    ~W1() override;

    // The window, created (and shown) on the first request.
    static W1* instance();

    QLineEdit* filelistfield() const { return filelistfield_; }
    QPushButton* san(int row) const { return san_.at(row); }
    QLabel* msgtext() const { return msgtext_; }
    QFrame* rect(int row) const { return rect_.at(row); }
    DropLabel* drop(int row) const { return drop_.at(row); }
    QPushButton* PushButton1() const { return PushButton1_; }
    QLabel* msgtext2() const { return msgtext2_; }
    QPushButton* BevelButton1() const { return BevelButton1_; }
    corect* corect1() const { return corect1_; }
    QTimer* Timer1() const { return Timer1_; }

    void setFolderDialog(FolderDialog dialog);

public slots:
    void browse(int row);
    void dropOn(int row, const QList<QUrl>& urls);
    void collect();
    void stop();
    void tick();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createControls(QWidget* area);
    void nameForAssistiveTechnology();
    void addWindowShortcuts();
    void setTabChain();
    void fitContentArea();
    void showFolder(int row, const QString& shown);
    void chooseFolder(int row, const QString& path);
    void chooseFolderBytes(int row, const QByteArray& path);
    void reportEnd();

    QLineEdit* filelistfield_ = nullptr;
    std::array<QPushButton*, 2> san_{};
    QLabel* msgtext_ = nullptr;
    std::array<QFrame*, 2> rect_{};
    std::array<DropLabel*, 2> drop_{};
    QPushButton* PushButton1_ = nullptr;
    StatusLabel* msgtext2_ = nullptr;
    QPushButton* BevelButton1_ = nullptr;
    corect* corect1_ = nullptr;
    QTimer* Timer1_ = nullptr;

    EdgeLocks* locks_ = nullptr;
    FolderDialog folderDialog_;
};
