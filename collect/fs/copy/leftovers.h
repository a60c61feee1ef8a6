#pragma once

#include "fs/copy/copy_outcome.h"
#include "fs/copy/stop_flags.h"
#include "fs/descriptor_budget.h"

#include <chrono>
#include <string>
#include <string_view>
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
// `budget` when given. It fails with the first failure of a removal (the
// others are still tried; a journal or a claim's record whose names could
// not be settled stays for the next run), of the listing, or of the lock,
// or with Reason::Stopped when a stop flag cut it short: the folder is
// claimed all the same, unless the lock failed.
// Where the folder's file system has no locks (flock fails), nothing tells a
// leftover from a temporary in use by a run that is still going: there the
// temporaries go that nothing has changed for `unusedByAnyRun`
// (removeLeftoversWithoutLocks()). A run changes its temporaries as it
// writes them, and keeps each for seconds, but a folder copy's may wait
// that long unchanged at its top while it fills deep inside.
Outcome claimDestination(int dirFd, const StopFlags& stop, DescriptorBudget* budget = nullptr);

// What becomes of the copies into a destination whose claim failed
// (`claimed`): they go on. What a killed run left and could not be removed
// stays under hidden names no copy is ever taken for (a journal or a claim's
// record whose names could not be settled stays too, for the next run to
// try again), and a stop ends the job anyway; a destination that refuses
// the removals refuses the copies as well, and those are told. The failure
// goes to the debug log, with the destination's path.
void copyDespiteLeftovers(const Outcome& claimed, std::string_view destination);

inline constexpr std::chrono::seconds unusedByAnyRun{60 * 60};
Outcome removeLeftoversWithoutLocks(int dirFd, const StopFlags& stop, DescriptorBudget* budget = nullptr,
                                    std::chrono::seconds unusedFor = unusedByAnyRun);
// Adds to `names` the temporaries claimDestination() would remove from
// `dirFd` now, leaving them and the folder as they are (its lock is taken
// and let go of at once): none while another copier holds the folder. When
// the folder cannot be listed or an item looked at, the failure is told and
// `names` holds those found up to there.
Outcome leftoversIn(int dirFd, std::vector<std::string>& names);

} // namespace orvanta::fs
