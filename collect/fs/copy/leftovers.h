#pragma once

#include "fs/copy/stop_flags.h"
#include "fs/descriptor_budget.h"

#include <chrono>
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
// Where the folder's file system has no locks (flock fails), nothing tells a
// leftover from a temporary in use by a run that is still going: there the
// temporaries go that nothing has changed for `unusedByAnyRun`
// (removeLeftoversWithoutLocks()). A run changes its temporaries as it
// writes them, and keeps each for seconds, but a folder copy's may wait
// that long unchanged at its top while it fills deep inside.
void claimDestination(int dirFd, const StopFlags& stop, DescriptorBudget* budget = nullptr);

inline constexpr std::chrono::seconds unusedByAnyRun{60 * 60};
void removeLeftoversWithoutLocks(int dirFd, const StopFlags& stop, DescriptorBudget* budget = nullptr,
                                 std::chrono::seconds unusedFor = unusedByAnyRun);
// The names of the temporaries claimDestination() would remove from `dirFd`
// now, leaving them and the folder as they are (its lock is taken and let
// go of at once): none while another copier holds the folder.
std::vector<std::string> leftoversIn(int dirFd);

} // namespace orvanta::fs
