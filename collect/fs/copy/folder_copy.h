#pragma once

#include "fs/copy/copy_outcome.h"
#include "fs/copy/data_transfer.h"
#include "fs/descriptor_budget.h"
#include "fs/copy/durability.h"
#include "fs/copy/stop_flags.h"
#include "fs/unique_fd.h"

#include <functional>
#include <string>
#include <vector>

namespace orvanta::fs {

// The folder a folder copy starts from.
struct FolderSource {
    int parentFd;                     // the folder holding it, open until the copy lets go of it
    std::function<void()> parentDone; // lets go of parentFd (when the process is short of descriptors)
    std::string name;                 // its name there; a link to a folder is followed
    UniqueFd fd;                      // the folder itself, open
    ReadsFrom readsFrom = ReadsFrom::LocalVolume;
};

// Copies everything below `source` into the empty folder `destName` of
// `destDirFd`: files with their data, folders, and links as links (never
// followed). FIFOs, sockets and devices are left out, never opened, and
// their paths below the folder go to `leftOut` (when given). Permission bits and
// times are kept; every item made goes through `durability`. A folder or
// file that changes while it is copied (between its opening and the end of
// its copy) ends the copy with Reason::Changed, an item that vanishes
// before its turn too (the folder holding it changed): the copy may be torn. At any depth it holds at most four
// descriptors, `source.fd` included, and it opens through `budget` (when
// given): while the process has none left, descriptors kept elsewhere are
// closed, and the copy lets go of `source.parentFd`. On failure or when a
// stop flag is raised, it fails with why and leaves what it made for the
// caller to remove. A copy whose mode or times could not be given is kept
// (see keepWithoutMetadata()).
Outcome copyFolderTree(FolderSource source, int destDirFd, const std::string& destName, const StopFlags& stop,
                       Durability& durability, DescriptorBudget* budget, WritesTo writesTo = WritesTo::LocalVolume,
                       std::vector<std::string>* leftOut = nullptr);

} // namespace orvanta::fs
