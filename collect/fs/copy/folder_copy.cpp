#include "folder_copy.h"

#include "copy_metadata.h"
#include "data_transfer.h"
#include "directory.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace orvanta::fs {

namespace {

// Each level holds two descriptors; deeper trees are refused, not half-copied.
constexpr std::size_t maxDepth = 256;

struct Level {
    UniqueFd src;
    UniqueFd dst;
    struct stat st;
    std::vector<std::string> folders;
};

bool copyRegular(int srcDir, const std::string& name, int dstDir, const std::atomic<bool>* abandon)
{
    UniqueFd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return true; // replaced by something we do not copy
    UniqueFd out(::openat(dstDir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out || transferData(in.get(), out.get(), abandon) != TransferResult::Done)
        return false;
    applyMetadata(out.get(), st);
    return ::close(out.release()) == 0;
}

bool copyLink(int srcDir, const std::string& name, int dstDir)
{
    struct stat st {};
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlinkat(srcDir, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size())
        return false;
    target[static_cast<std::size_t>(n)] = '\0';
    if (::symlinkat(target.data(), dstDir, name.c_str()) != 0)
        return false;
#if defined(__APPLE__)
    const struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
    ::utimensat(dstDir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
}

bool openLevel(int srcParent, const std::string& name, int dstParent, Level& level)
{
    level.src.reset(::openat(srcParent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!level.src || ::fstat(level.src.get(), &level.st) != 0)
        return false;
    if (::mkdirat(dstParent, name.c_str(), 0700) != 0)
        return false;
    level.dst.reset(::openat(dstParent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return level.dst.valid();
}

// Copies the files and links of one level and lists its sub-folders.
bool copyLevelItems(Level& level, Listing& listing, const std::atomic<bool>* abandon)
{
    if (!listing.read(level.src.get()))
        return false;
    for (std::size_t i = 0; i < listing.size(); ++i) {
        if (abandon && abandon->load(std::memory_order_relaxed))
            return false;
        std::string name(listing.name(i));
        EntryType type = listing.type(i);
        if (type == EntryType::Unknown) {
            struct stat st {};
            if (::fstatat(level.src.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // vanished meanwhile
            type = S_ISREG(st.st_mode) ? EntryType::Regular
                 : S_ISDIR(st.st_mode) ? EntryType::Directory
                 : S_ISLNK(st.st_mode) ? EntryType::Symlink
                                       : EntryType::Other;
        }
        bool ok = true;
        if (type == EntryType::Regular)
            ok = copyRegular(level.src.get(), name, level.dst.get(), abandon);
        else if (type == EntryType::Symlink)
            ok = copyLink(level.src.get(), name, level.dst.get());
        else if (type == EntryType::Directory)
            level.folders.push_back(std::move(name));
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool copyFolderTree(int srcFd, int destDirFd, const std::string& newName, const std::atomic<bool>* abandon)
{
    std::vector<Level> stack;
    Listing listing;
    Level root;
    root.src.reset(::dup(srcFd));
    if (!root.src || ::fstat(root.src.get(), &root.st) != 0 || ::mkdirat(destDirFd, newName.c_str(), 0700) != 0)
        return false;
    root.dst.reset(::openat(destDirFd, newName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.dst || !copyLevelItems(root, listing, abandon))
        return false;
    stack.push_back(std::move(root));

    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.folders.empty()) {
            applyMetadata(top.dst.get(), top.st);
            stack.pop_back();
            continue;
        }
        if (stack.size() >= maxDepth)
            return false;
        std::string name = std::move(top.folders.back());
        top.folders.pop_back();
        Level child;
        if (!openLevel(top.src.get(), name, top.dst.get(), child) || !copyLevelItems(child, listing, abandon))
            return false;
        stack.push_back(std::move(child));
    }
    return true;
}

} // namespace orvanta::fs
