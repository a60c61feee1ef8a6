#pragma once

#include "fs/account.h"
#include "fs/name_index.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The state of a collection job, shared by the window and the worker. The
// mutex guards every field but gstop, which is atomic; a new list of names is
// put in place whole, together with its compiled form.
//
// Each folder is held twice: as the text the window shows, and as the bytes
// that name it on disk. The bytes are what the worker opens; they are empty
// when the folder was chosen as text that cannot name it exactly, and an
// empty path names nothing, so the job then reports the folder unreachable.
class JobState {
public:
    JobState();

    QString target_folder; // the source folder as shown, empty until chosen
    QString corect_folder; // the destination folder as shown, empty until chosen
    QStringList filelist;  // index 0 is an empty placeholder, names at 1..N
    std::atomic<bool> gstop{false};
    QString gmsg;

    mutable std::mutex mutex;

    // Replaces filelist (with its placeholder) and the names the worker matches.
    void replaceFileList(const QStringList& list);
    std::shared_ptr<const orvanta::fs::NameIndex> names() const;
    // The same for names given as their bytes on disk, each exactly as it
    // is matched (filelist shows them as text).
    void replaceNames(std::vector<std::string> names);

    // Row 0 is the source folder, row 1 the destination folder.
    void setFolder(int row, const QString& shown, std::string bytes);
    void setFolder(int row, const QString& path); // bytes from the text, see exactFolderBytes
    QString sourceFolder() const;
    QString destinationFolder() const;
    std::string sourceFolderBytes() const;
    std::string destinationFolderBytes() const;

    void setMessage(const QString& text);
    void setMessageLocked(const QString& text); // with the mutex held
    // "<name>を検索中" for the folder being searched, its name as it is on disk
    // (UTF-8). It comes for every folder, so only the bytes are kept; they
    // become text when the status is read.
    void setSearching(std::string_view folderName);
    void setSearchingLocked(std::string_view folderName); // with the mutex held
    std::uint64_t foldersSearchedLocked() const { return foldersSearched_; }

    // What the status display needs, read in one hold of the lock.
    struct Progress {
        QString text;
        bool stopped;
        std::uint64_t foldersSearched; // folders entered since the job state was made
    };
    Progress progress() const;

    // The worker's account of the job that has just ended. The worker calls
    // setAccountLocked with the mutex held, in the same hold as its end
    // writes (gstop true, the finished text), so the account is in place
    // whenever the end is seen. takeAccount hands it to the window once and
    // leaves nothing behind; a newer account replaces one never taken.
    void setAccountLocked(orvanta::fs::Account account);
    std::optional<orvanta::fs::Account> takeAccount();

private:
    QString searchingText() const;

    std::string searching_;       // the name of the folder being searched
    bool searchingNewer_ = false; // and it is newer than gmsg
    std::uint64_t foldersSearched_ = 0;
    std::shared_ptr<const orvanta::fs::NameIndex> names_;
    std::vector<std::string> unusableNames_; // typed names with no file name, shown as UTF-8
    std::string sourceBytes_;
    std::string destinationBytes_;
    std::optional<orvanta::fs::Account> account_;
};

// The bytes on disk of a folder path given as text, or nothing when the text
// cannot name the folder exactly: it holds a character the file-name encoding
// cannot express, or replacement characters that stood for bytes which were
// not valid in the encoding (unless those very bytes name a folder).
std::optional<std::string> exactFolderBytes(const QString& path);

// Whether the bytes name a folder (links followed).
bool isFolder(const std::string& path);
