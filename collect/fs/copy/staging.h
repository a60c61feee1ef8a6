#pragma once

#include "fs/copy/copy_outcome.h"
#include "fs/copy/stop_flags.h"
#include "fs/copy/tree_removal.h" // removeTree(), for the temporaries staged here
#include "fs/unique_fd.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::fs {

// How publishing under a name went, when it did not fail: the copy stands
// under the name, or the folder holds the name already (nothing is replaced).
enum class Publication : std::uint8_t { Published, Exists };

// What a destination offers for publishing without replacing: asked once
// when the job first uses it (probePublishWays()), corrected by any later
// refusal, kept for the destination.
struct PublishWays {
    bool link = true;            // hard links
    bool renameNoReplace = true; // a rename that refuses an existing name

    // Only a name made with O_EXCL refuses an existing one there.
    bool claimsOnly() const { return !link && !renameNoReplace; }
};

// Asks the folder `dirFd` what its file system offers, with hidden
// temporaries made and removed again. Where the asking itself fails, the
// answers stay those of a destination that offers everything, for the
// copies to learn from their refusals.
PublishWays probePublishWays(int dirFd);

// A hidden name for a temporary in a destination folder, unlikely to meet an
// existing one (creation with O_EXCL or mkdir makes sure of it). Its last
// hexadecimal digits check the others, so that a name the user gave an item
// of their own is hardly ever taken for one.
std::string temporaryName();
// Whether `name` has the exact form temporaryName() gives.
bool isTemporaryName(std::string_view name);

// Makes a new empty temporary folder in `dirFd` and returns its name.
Result<std::string> makeTemporaryFolder(int dirFd);

// Gives the temporary `tmpName` in `fromFd` the name `name` in `toFd` (the
// same folder, or another of the same file system), never replacing an
// existing item: by a rename that refuses to replace, else a hard link, else
// over a placeholder (name_claim.h), each tried where `ways` (when given)
// does not say the destination refused it, and marked there when it does.
// Once published the temporary name is gone; otherwise it stays. Every
// failure is the destination's.
Result<Publication> publishByRename(int fromFd, const std::string& tmpName, int toFd, std::string_view name,
                                    PublishWays* ways = nullptr);
inline Result<Publication> publishByRename(int dirFd, const std::string& tmpName, std::string_view name)
{
    return publishByRename(dirFd, tmpName, dirFd, name);
}

// A new regular file in a destination folder that nobody sees under a name
// until publish() gives it one. Dropping an unpublished StagedFile removes it.
class StagedFile {
public:
    static Result<StagedFile> create(int dirFd);

    StagedFile(StagedFile&&) noexcept = default;
    StagedFile& operator=(StagedFile&&) noexcept;
    ~StagedFile();

    int fd() const { return fd_.get(); }
    // Gives the file the name `name` in `dirFd`, never replacing an existing
    // item. A file made in another folder is linked into `dirFd` where
    // `ways` allows, and its hidden name goes when it is dropped: a link
    // waits for one lookup fewer under the folder's lock than a move, which
    // looks the hidden name up again. Where the file system refuses links it
    // is moved, and `ways` says so.
    Result<Publication> publish(int dirFd, std::string_view name, PublishWays* ways = nullptr);

private:
    StagedFile(UniqueFd fd, int dirFd, std::string tmpName);
    void discard();
    Result<Publication> linkFromDescriptor(int dirFd, std::string_view name) const;

    UniqueFd fd_;
    int dirFd_ = -1;      // folder holding tmpName_; borrowed
    std::string tmpName_; // empty for an anonymous file
};

} // namespace orvanta::fs
