#pragma once

#include "fs/copy/stop_flags.h"
#include "fs/descriptor_budget.h"

#include <string>
#include <vector>

namespace orvanta::fs {

// Claims the destination folder `dirFd` for a copier: a shared lock on the
// folder, held as long as `dirFd` stays open, tells other copiers (in this
// process or another) that temporaries in it may be in use. When no other
// copier holds the folder, the temporaries a killed run left in it are
// removed first: items of the exact form of a temporary's name, owned by
// this user, and never links, and the placeholders of a claim a killed run
// left unfinished (name_claim.h). Their removal never crosses a mount and
// leaves what the program did not make (see removeTree()); it opens through
// `budget` when given.
void claimDestination(int dirFd, const StopFlags& stop, DescriptorBudget* budget = nullptr);

// The names of the temporaries claimDestination() would remove from `dirFd`
// now, leaving them and the folder as they are (its lock is taken and let
// go of at once): none while another copier holds the folder.
std::vector<std::string> leftoversIn(int dirFd);

} // namespace orvanta::fs
