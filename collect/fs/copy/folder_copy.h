#pragma once

#include <atomic>
#include <string>

namespace orvanta::fs {

// Creates the folder `newName` in `destDirFd` and copies into it everything
// below the open folder `srcFd`: files with their data, folders, and links as
// links (never followed). FIFOs, sockets and devices are left out. Permission
// bits and modification times are kept. On failure or when `*abandon` is set
// it returns false and leaves what it made for the caller to remove.
bool copyFolderTree(int srcFd, int destDirFd, const std::string& newName, const std::atomic<bool>* abandon);

} // namespace orvanta::fs
