#pragma once

#include "fs/copy/staging.h"

#include <string>

namespace orvanta::fs {

// Where a destination offers neither a link nor a rename that refuses to
// replace (SMB shares through smbnetfs and many other clients), a copy is
// published in three steps: its name is claimed by an empty placeholder made
// with O_EXCL, which fails on any name the folder holds; the finished
// temporary is renamed over the placeholder, which a plain rename replaces;
// and the claim's record goes. The record, a hidden temporary file of the
// destination written before the placeholder is made, names the claimed item, so that a
// run killed in between leaves nothing that a later run takes for a finished
// copy: removeAbandonedClaim() removes the placeholder (an empty file not
// older than its record) with the record.
//
// Between the placeholder and the rename, another program that replaces the
// placeholder with a file of its own would have that file replaced in turn:
// the one window this way of publishing leaves.
struct NameClaim {
    std::string record; // the record's name in the folder; empty: no claim
};

// Claims `name` in `dirFd`. Published: claimed; Exists: the folder holds the
// name. On failure (the destination's) nothing was claimed and nothing is left.
Result<Publication> claimName(int dirFd, const std::string& name, NameClaim& claim);

// The claim is done with (its name now holds the copy, or the claim failed
// and its placeholder is gone): the record goes. A record the share refuses
// to remove is a hidden temporary that the next run removes, leaving the
// name alone: what stands there then is no empty file of its own age.
void dropClaimRecord(int dirFd, NameClaim& claim);

// Publishes the temporary `tmpName` of `fromFd` as `name` in `toFd` (a folder
// of the same file system) over a placeholder. Once published the temporary
// name is gone; otherwise it stays and nothing else is left.
Result<Publication> publishOverPlaceholder(int fromFd, const std::string& tmpName, int toFd, const std::string& name);

// For the temporary file `tmpName` of `dirFd` left by a killed run: when it
// is a claim's record, removes the placeholder it names if that is still an
// empty file of this user's, not older than the record; when it is a
// journal (claim_journal.h), the unfinished files it names. The record
// itself stays, for the removal of the temporaries, which must keep it
// when this fails (the placeholder or an unfinished file may be left): the
// next run tries again.
Outcome removeAbandonedClaim(int dirFd, const std::string& tmpName);

} // namespace orvanta::fs
