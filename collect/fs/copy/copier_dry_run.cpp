// What a copier does in a dry run in place of copying (see setDryRun()).

#include "fs/copy/copier.h"

#include "fs/copy/folder_survey.h"
#include "fs/copy/leftovers.h"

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
        std::optional<std::vector<std::string>> inner
            = itemsLeftOut(srcDirFd, item, std::move(src), flags_,
                           [this](const std::function<UniqueFd()>& open) { return withDescriptorsFreed(open); });
        if (!inner) {
            notCopied(shown, Reason::Stopped);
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
// run would remove: listed, each once.
void Copier::noteLeftovers()
{
    std::vector<std::string>& told = account_.leftovers;
    for (std::string& name : leftoversIn(dest_.get()))
        if (std::find(told.begin(), told.end(), name) == told.end())
            told.push_back(std::move(name));
}

} // namespace orvanta::fs
