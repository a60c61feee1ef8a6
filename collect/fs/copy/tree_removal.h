#pragma once

#include "fs/copy/copy_outcome.h"
#include "fs/copy/stop_flags.h"
#include "fs/descriptor_budget.h"

#include <string>

namespace orvanta::fs {

// Removes `name` in `dirFd` with everything below it: a temporary of the
// program's own (a copy that failed or was abandoned, or one a killed run
// left). It removes only what the program could have made there and leaves
// the rest in place, with a debug line saying why:
// - it never follows a link: a link is removed, not what it leads to;
// - it never crosses a mount: a folder on another file system or another
//   mount than the temporary (a mount point made inside it meanwhile) is
//   neither entered nor removed, and neither are the folders holding it;
// - it enters only folders owned by the temporary's owner.
// Folders made read-only are made writable first. It goes through a tree of
// any depth without recursion, holding at most three descriptors at once,
// opened through `budget` when given. Gives up when a stop flag is raised
// (Reason::Stopped). Done when everything went (or nothing was there); else
// it fails with the first thing it left in place, or with what cut it short.
// Every failure counts as the destination's: the temporaries it removes are
// the program's own, in a destination.
Outcome removeTree(int dirFd, const std::string& name, const StopFlags& stop = {}, DescriptorBudget* budget = nullptr);

} // namespace orvanta::fs
