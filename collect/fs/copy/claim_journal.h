#pragma once

#include "fs/copy/copy_outcome.h"
#include "fs/unique_fd.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::fs {

// Where a destination offers neither a link nor a rename that refuses to
// replace, a small file the copier copies itself is written straight under
// its name, made with O_EXCL (which fails on any name the folder holds): a
// temporary renamed over a placeholder would cost that share three more
// round trips a copy. Before each name is made, the journal, a hidden
// temporary file of the destination, records it with the size and the
// modification time the finished copy will have. A run killed in the middle
// of such a copy leaves a file under a name that a later run must not take
// for a finished copy: it reads the journal and removes every file it names
// that is not finished and was last written while the journal was, give or
// take a few seconds (removeUnfinishedClaims()); then the journal goes.
//
// While a copy is written its name shows a file growing. A name whose making
// failed because another program made it first is struck from the journal
// at once. What remains: a file that another program wrote under a name
// within seconds after the run writing it was killed would be removed.
class ClaimJournal {
public:
    ClaimJournal() = default;
    ClaimJournal(const ClaimJournal&) = delete;
    ClaimJournal& operator=(const ClaimJournal&) = delete;
    ~ClaimJournal(); // leaves the journal for the next run when its names are not settled

    // Records that `name` of `dirFd` is about to be made for a copy of the
    // source `st`; the journal is made at the first claim. On failure (the
    // journal cannot be written) the name must not be made.
    Outcome claim(int dirFd, std::string_view name, const struct stat& st);

    // The name recorded last was not made by this run: it is struck out.
    // Where that fails, the journal is removed whole, so that none names
    // the other program's file: the failure then needs no telling.
    void strike(int dirFd, std::string_view name);

    // A name claimed could not be settled: an unfinished copy under it that
    // the share refused to remove. The journal then stays at close(), for
    // the next run to remove that copy.
    void keep() { keep_ = true; }

    // Every name claimed is settled (a finished copy on stable storage, or
    // removed), unless keep() said otherwise: the journal goes.
    void close(int dirFd);

private:
    Outcome append(const std::string& entry);

    UniqueFd fd_;
    std::string name_; // the journal's name in the folder; empty: none made
    off_t end_ = 0;
    bool keep_ = false; // left for the next run at close()
};

// What a temporary file of a killed run was found to be.
enum class Temporary : std::uint8_t { Journal, NotAJournal };

// Whether the temporary file `fd` (its state `st`) is a journal; if so,
// removes from `dirFd` every file it names that is not the finished copy it
// recorded, is this user's and was written while the journal was. When the
// journal cannot be read or one of them cannot be removed (the others are
// still tried), it fails with the first failure: the journal must then stay
// for the next run.
Result<Temporary> removeUnfinishedClaims(int dirFd, int fd, const struct stat& st);

} // namespace orvanta::fs
