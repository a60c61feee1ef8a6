#pragma once

#include "fs/walk/folder.h"

namespace orvanta::fs {

// Opens the folders of one walk to list them, each relative to its open
// parent (the root by its path). A search is no use of the folders it passes
// through: where the user may ask for it, reading a folder leaves its access
// time as it was, and the system skips that step on every read. Once that is
// refused (a folder of another user's), folders are opened as usual: the
// caller keeps that answer in `leaveAccessTime` from one open to the next.
class FolderOpener {
public:
    // f, a plain folder, or the folder that a link names where f was listed
    // as a link or of unknown type; -1 with errno set.
    static int open(int parentFd, const Folder& f, bool& leaveAccessTime);
};

} // namespace orvanta::fs
