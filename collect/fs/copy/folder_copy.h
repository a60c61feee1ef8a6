#pragma once

#include "copy_outcome.h"
#include "durability.h"
#include "stop_flags.h"
#include "unique_fd.h"

#include <functional>
#include <string>

namespace orvanta::fs {

// The folder a folder copy starts from.
struct FolderSource {
    int parentFd;     // the folder holding it, open for the whole copy
    std::string name; // its name there; a link to a folder is followed
    UniqueFd fd;      // the folder itself, open
};

// Copies everything below `source` into the empty folder `destName` of
// `destDirFd`: files with their data, folders, and links as links (never
// followed). FIFOs, sockets and devices are left out, and so are items that
// vanish before their turn. Permission bits and times are kept; every item
// made goes through `durability`. At any depth it holds at most four
// descriptors, `source.fd` included; while the process has none left,
// `freeDescriptor` may close one kept elsewhere for later. On failure or when
// a stop flag is raised, it returns why and leaves what it made for the
// caller to remove.
CopyOutcome copyFolderTree(FolderSource source, int destDirFd, const std::string& destName, const StopFlags& stop,
                           Durability& durability, const std::function<bool()>& freeDescriptor);

} // namespace orvanta::fs
