#include "fs/walk/folder_opener.h"

#include <cerrno>

namespace orvanta::fs {

namespace {

template <class Open> int openLeavingAccessTime(Open open, bool& leaveAccessTime)
{
    if (leaveAccessTime) {
        UniqueFd fd = open(AccessTime::Leave);
        if (fd || errno != EPERM)
            return fd.release();
        leaveAccessTime = false;
    }
    return open(AccessTime::Update).release();
}

} // namespace

int FolderOpener::open(int parentFd, const Folder& f, bool& leaveAccessTime)
{
    if (!f.parent)
        return openLeavingAccessTime([&](AccessTime t) { return openFolder(f.name, t); }, leaveAccessTime);
    if (f.listedType == EntryType::Directory) {
        // A plain folder, unless it became a link since it was listed.
        const int plain = openLeavingAccessTime([&](AccessTime t) { return openPlainFolderAt(parentFd, f.name, t); },
                                                leaveAccessTime);
        if (plain >= 0 || (errno != ELOOP && errno != ENOTDIR))
            return plain;
    }
    return openLeavingAccessTime([&](AccessTime t) { return openFolderAt(parentFd, f.name, t); }, leaveAccessTime);
}

} // namespace orvanta::fs
