/*
 * Carries a job's names, folders, status and final account between two threads. Lists and folders
 * are encoded, compiled and detached before the mutex is taken, so a hold covers little more than
 * assignments. Functions ending in Locked take no lock, which lets a caller join several writes in
 * one hold. The status read back is the newer of the last message and the last folder name.
 */
#include "job_state.h"

#include "collect_request.h"

#include <QStringEncoder>

#include <sys/stat.h>

// A copy for the other thread that shares no buffer with the field, so that
// neither thread ever frees a buffer the other still counts references to.
static QString detached(const QString& text)
{
    return QString(text.constData(), text.size());
}

// The text in the file-name encoding, or nothing when it holds a character
// the encoding cannot express.
static std::optional<std::string> encodedExactly(const QString& text)
{
    QStringEncoder encoder(QStringEncoder::System, QStringEncoder::Flag::Stateless);
    // The conversion runs when the result becomes a QByteArray, so hasError() means something only
    // after this line.
    const QByteArray encoded = encoder.encode(text);
    if (encoder.hasError())
        return std::nullopt;
    return encoded.toStdString();
}

// The text as UTF-8 for the account, what cannot be written shown as
// replacement characters.
static std::string shownAsUtf8(const QString& text)
{
    QString shown = text;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const bool pair = i + 1 < shown.size() && shown[i].isHighSurrogate() && shown[i + 1].isLowSurrogate();
        // Steps over the low half as well, or the next round would take it for a lone surrogate
        // and replace it.
        if (pair)
            ++i;
        else if (shown[i].isSurrogate())
            shown[i] = QChar::ReplacementCharacter;
    }
    return shown.toStdString();
}

// Starts with an empty index, not a null pointer, so names() can be used before a list is set.
JobState::JobState() : filelist{QString()}, names_(std::make_shared<orvanta::fs::NameIndex>()) {}

void JobState::replaceFileList(const QStringList& list)
{
    // A name the file-name encoding cannot express (a lone surrogate, say)
    // names no file: it is kept empty, and so absent everywhere, rather than
    // turned into the replacement character and matched against a real file.
    std::vector<std::string> bytes;
    std::vector<std::string> unusable;
    bytes.reserve(list.size());
    // Starts past the placeholder, so list[i] lands in bytes[i - 1]. An unusable name still takes
    // a place: "", "a", a lone surrogate, "b" gives the bytes "a", "", "b".
    for (qsizetype i = 1; i < list.size(); ++i) {
        std::optional<std::string> name = encodedExactly(list[i]);
        if (!name)
            unusable.push_back(shownAsUtf8(list[i]));
        bytes.push_back(std::move(name).value_or(std::string()));
    }
    auto compiled = std::make_shared<const orvanta::fs::NameIndex>(std::move(bytes));
    std::lock_guard lock(mutex);
    filelist = list;
    names_ = std::move(compiled);
    unusableNames_ = std::move(unusable);
}

void JobState::replaceNames(std::vector<std::string> names)
{
    QStringList shown{QString()};
    for (const std::string& name : names)
        shown.append(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    auto compiled = std::make_shared<const orvanta::fs::NameIndex>(std::move(names));
    std::lock_guard lock(mutex);
    filelist = shown;
    names_ = std::move(compiled);
    unusableNames_.clear();
}

std::shared_ptr<const orvanta::fs::NameIndex> JobState::names() const
{
    std::lock_guard lock(mutex);
    return names_;
}

void JobState::setFolder(int row, const QString& shown, std::string bytes)
{
    const QString own = detached(shown);
    // Any row but 0 means the destination. The swap leaves the old bytes in the parameter, to be
    // freed after the lock is released.
    std::lock_guard lock(mutex);
    (row == 0 ? target_folder : corect_folder) = own;
    (row == 0 ? sourceBytes_ : destinationBytes_).swap(bytes);
}

void JobState::setFolder(int row, const QString& path)
{
    // The disk may be asked here, before the other overload takes the mutex, so a slow folder does
    // not block the other thread.
    setFolder(row, path, exactFolderBytes(path).value_or(std::string()));
}

QString JobState::sourceFolder() const
{
    std::lock_guard lock(mutex);
    return detached(target_folder);
}

QString JobState::destinationFolder() const
{
    std::lock_guard lock(mutex);
    return detached(corect_folder);
}

std::string JobState::sourceFolderBytes() const
{
    std::lock_guard lock(mutex);
    return sourceBytes_;
}

std::string JobState::destinationFolderBytes() const
{
    std::lock_guard lock(mutex);
    return destinationBytes_;
}

void JobState::setMessage(const QString& text)
{
    const QString own = detached(text);
    std::lock_guard lock(mutex);
    gmsg = own;
    searchingNewer_ = false;
}

void JobState::setMessageLocked(const QString& text)
{
    gmsg = detached(text);
    searchingNewer_ = false;
}

void JobState::setSearching(std::string_view folderName)
{
    std::lock_guard lock(mutex);
    setSearchingLocked(folderName);
}

void JobState::setSearchingLocked(std::string_view folderName)
{
    searching_.assign(folderName);
    searchingNewer_ = true;
    ++foldersSearched_;
}

QString JobState::searchingText() const
{
    return QString::fromUtf8(searching_.data(), static_cast<qsizetype>(searching_.size()))
        + CollectText::searchingSuffix;
}

JobState::Progress JobState::progress() const
{
    std::lock_guard lock(mutex);
    return Progress{searchingNewer_ ? searchingText() : detached(gmsg), gstop.load(), foldersSearched_};
}

void JobState::setAccountLocked(orvanta::fs::Account account)
{
    account_ = std::move(account);
    std::vector<std::string>& unusable = account_->unusableNames;
    // Copied rather than moved, so that a further job with the same list tells these names again.
    unusable.insert(unusable.begin(), unusableNames_.begin(), unusableNames_.end());
}

std::optional<orvanta::fs::Account> JobState::takeAccount()
{
    std::lock_guard lock(mutex);
    std::optional<orvanta::fs::Account> taken;
    // Moving from an optional would leave it engaged; swapping with an empty one makes a second
    // take return nothing.
    taken.swap(account_);
    return taken;
}

std::optional<std::string> exactFolderBytes(const QString& path)
{
    std::optional<std::string> bytes = encodedExactly(path);
    // U+FFFD encodes without error, so the encoder cannot tell one that belongs to the name from
    // one that replaced bad bytes; the disk decides.
    if (bytes && path.contains(QChar::ReplacementCharacter) && !isFolder(*bytes))
        return std::nullopt;
    return bytes;
}

bool isFolder(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
