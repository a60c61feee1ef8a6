// What a copier does in a dry run in place of copying (see setDryRun()).

#include "fs/copy/copier.h"

#include "fs/copy/folder_survey.h"
#include "fs/copy/leftovers.h"
#include "fs/debug_log.h"

#include <sys/stat.h>

#include <algorithm>

namespace orvanta::fs {

// The ruling on a hit a run would copy now, its item open as `src`: what
// such a run could not copy even if every write succeeded is told as not
// copied (a folder holding the destination, a FIFO or device inside a
// folder), everything else counts as copied.
void Copier::decideAsCopied(int srcDirFd, UniqueFd src, const struct stat& st, const HitNames& hit,
                            const std::vector<std::string>& keys, std::string_view shown)
{
    const std::string item(hit.item);
    std::vector<std::string> leftOut;
    if (S_ISDIR(st.st_mode)) {
        if (!mayCopyFolder(st, shown))
            return;
        Result<std::vector<std::string>> inner
            = itemsLeftOut(srcDirFd, item, std::move(src), flags_,
                           [this](const std::function<UniqueFd()>& open) { return withDescriptorsFreed(open); });
        if (!inner) {
            notCopied(shown, inner.failure()); // stopped, or a run could not read the folder either
            return;
        }
        leftOut = std::move(*inner);
    } else if (!S_ISREG(st.st_mode)) {
        notCopied(shown, Reason::NotFileOrFolder);
        return;
    }
    decideByJob(keys, shown);
    published(item, shown);
    for (const std::string& inner : leftOut)
        notCopied(std::string(shown) + '/' + inner, Reason::NotFileOrFolder);
}

// The temporaries of a killed run in the destination just opened, which a
// run would remove: listed, each once. Those a failure kept from being
// found are not listed: a run would not find them either (its clean-up
// only logs what it cannot do), and neither tells it in the account.
void Copier::noteLeftovers()
{
    std::vector<std::string> found;
    if (const Outcome listed = leftoversIn(dest_.get(), found); !listed && debugLogging())
        debugLog("listing the temporaries of a killed run in " + destPath_ + ": " + describe(listed.failure()));
    const auto held = lockAccount();
    std::vector<std::string>& told = account_.leftovers;
    for (std::string& name : found)
        if (std::find(told.begin(), told.end(), name) == told.end())
            told.push_back(std::move(name));
}

} // namespace orvanta::fs
