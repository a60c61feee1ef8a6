#pragma once

#include "fs/copy/copy_outcome.h"
#include "fs/copy/folder_trail.h"
#include "fs/copy/stop_flags.h"
#include "fs/unique_fd.h"

#include <string>
#include <vector>

namespace orvanta::fs {

// The paths below the folder `name` of `parentFd` (open as `folder`) of the
// items a copy of it would leave out: FIFOs, sockets and devices, found as
// copyFolderTree() finds them, in the order it tells them. Reads only, with
// one descriptor at any depth (two for a moment), opened by `opener` when
// given. A sub-folder that cannot be opened or read is passed over. It fails
// when the folder itself cannot be started from or the way back up from a
// sub-folder is lost (the source's failures, as the copy would meet them),
// and with Reason::Stopped when a stop flag was raised on the way.
Result<std::vector<std::string>> itemsLeftOut(int parentFd, const std::string& name, UniqueFd folder,
                                              const StopFlags& stop, FolderTrail::Opener opener = {});

} // namespace orvanta::fs
