#include "copier.h"

#include "copy_metadata.h"
#include "data_transfer.h"
#include "folder_copy.h"
#include "name_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace orvanta::fs {

namespace {

// A batch is published after one flush once it is this large or this old.
constexpr std::size_t batchFiles = 128;
constexpr std::uint64_t batchBytes = 256ull << 20;
constexpr auto batchAge = std::chrono::seconds(2);

bool isCopiedKind(mode_t mode)
{
    return S_ISREG(mode) || S_ISDIR(mode);
}

} // namespace

Copier::Copier(const std::atomic<bool>* abandon) : abandon_(abandon) {}

Copier::~Copier() = default;

bool Copier::useDestination(const std::string& path)
{
    if (dest_ && path == destPath_)
        return true;
    finish();
    dest_ = openFolder(path);
    destPath_ = path;
    return dest_.valid();
}

void Copier::copyInto(int srcDirFd, std::string_view name, EntryType type, const std::string& destPath)
{
    if (type == EntryType::Other || abandoned() || !NameIndex::isSingleComponent(name))
        return;
    if (!useDestination(destPath))
        return;
    const std::string item(name);
    struct stat st {};
    if (stagedNames_.count(item) || ::fstatat(dest_.get(), item.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return; // never replace: the first copy of a name stays
    if (type != EntryType::Regular && (::fstatat(srcDirFd, item.c_str(), &st, 0) != 0 || !isCopiedKind(st.st_mode)))
        return; // a FIFO, socket or device behind a link is never opened
    UniqueFd src = withDescriptorsFreed(
        [&] { return UniqueFd(::openat(srcDirFd, item.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); });
    if (!src || ::fstat(src.get(), &st) != 0)
        return;
    if (S_ISREG(st.st_mode))
        copyFile(src.get(), st, item);
    else if (S_ISDIR(st.st_mode))
        copyFolder(src.get(), st, item);
}

void Copier::copyFile(int srcFd, const struct stat& st, std::string_view name)
{
    std::optional<StagedFile> staged = withDescriptorsFreed([this] { return StagedFile::create(dest_.get()); });
    if (!staged)
        return;
    if (transferData(srcFd, staged->fd(), abandon_) != TransferResult::Done)
        return;
    applyMetadata(staged->fd(), st);
    if (staged_.empty())
        oldestStaged_ = Clock::now();
    stagedNames_.emplace(name);
    staged_.push_back(Staged{std::move(*staged), std::string(name)});
    stagedBytes_ += static_cast<std::uint64_t>(st.st_size);
    if (staged_.size() >= batchFiles || stagedBytes_ >= batchBytes)
        publishStaged();
}

// Whether the destination is `folder` itself or lies somewhere below it.
bool Copier::destinationInside(const FileId& folder) const
{
    UniqueFd current(::dup(dest_.get()));
    struct stat st {};
    while (current && ::fstat(current.get(), &st) == 0) {
        if (fileIdOf(st) == folder)
            return true;
        UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat parentSt {};
        if (!parent || ::fstat(parent.get(), &parentSt) != 0 || fileIdOf(parentSt) == fileIdOf(st))
            return false;
        current = std::move(parent);
    }
    return false;
}

void Copier::copyFolder(int srcFd, const struct stat& st, std::string_view name)
{
    if (destinationInside(fileIdOf(st)))
        return;
    publishStaged(); // keeps the order of publication the order of copying
    const std::string tmp = temporaryName();
    bool ok = copyFolderTree(srcFd, dest_.get(), tmp, abandon_) && !abandoned();
    ok = ok && flushFiles(dest_.get(), nullptr, 0);
    if (ok && publishByRename(dest_.get(), tmp, name) == PublishResult::Published) {
        ++copied_;
        ::fsync(dest_.get());
        return;
    }
    removeTree(dest_.get(), tmp);
}

void Copier::publishStaged()
{
    if (staged_.empty())
        return;
    std::vector<int> fds;
    fds.reserve(staged_.size());
    for (const Staged& s : staged_)
        fds.push_back(s.file.fd());
    if (!abandoned() && flushFiles(dest_.get(), fds.data(), fds.size())) {
        for (Staged& s : staged_)
            if (s.file.publish(dest_.get(), s.name) == PublishResult::Published)
                ++copied_;
        ::fsync(dest_.get());
    }
    staged_.clear(); // drops whatever was not published
    stagedNames_.clear();
    stagedBytes_ = 0;
}

void Copier::publishIfStale()
{
    if (!staged_.empty() && Clock::now() - oldestStaged_ >= batchAge)
        publishStaged();
}

void Copier::finish()
{
    if (dest_)
        publishStaged();
}

} // namespace orvanta::fs
