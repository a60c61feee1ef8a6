#include "fs/walk/folder_opener.h"

#include <cerrno>

namespace orvanta::fs {

int FolderOpener::open(int parentFd, const Folder& f)
{
    if (!f.parent)
        return openLeavingAccessTime([&](AccessTime t) { return openFolder(f.name, t); });
    if (f.listedType == EntryType::Directory) {
        // A plain folder, unless it became a link since it was listed.
        const int plain = openLeavingAccessTime([&](AccessTime t) { return openPlainFolderAt(parentFd, f.name, t); });
        if (plain >= 0 || (errno != ELOOP && errno != ENOTDIR))
            return plain;
    }
    return openLeavingAccessTime([&](AccessTime t) { return openFolderAt(parentFd, f.name, t); });
}

template <class Open> int FolderOpener::openLeavingAccessTime(Open open)
{
    if (leaveAccessTime_.load(std::memory_order_relaxed)) {
        UniqueFd fd = open(AccessTime::Leave);
        if (fd || errno != EPERM)
            return fd.release();
        leaveAccessTime_.store(false, std::memory_order_relaxed);
    }
    return open(AccessTime::Update).release();
}

} // namespace orvanta::fs
