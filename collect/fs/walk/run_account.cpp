/*
 * Merges the results of one or more walks with the copier's count into one account. A later pass
 * replaces the stop, missing-name and unsearched results, while uncopied items accumulate by path.
 */
#include "run_account.h"

#include "copier.h"
#include "tree_walk.h"

namespace orvanta::fs {

void RunAccount::addPass(const TreeWalk& walk)
{
    stopped_ = !walk.completed();
    // A stopped walk leaves folders unvisited, so a name it has not met may still exist.
    namesNotFound_ = stopped_ ? std::vector<std::string>{} : walk.namesNotFound();
    notSearched_ = walk.foldersNotSearched();
    for (const Problem& p : walk.itemsNotCopied())
        notCopied_[p.path] = p.reason;
}

Account RunAccount::take(const Copier& copier) const
{
    Account account;
    account.copied = copier.copied();
    account.namesNotFound = namesNotFound_;
    account.notSearched = notSearched_;
    account.stopped = stopped_;
    std::map<std::string, Reason> notCopied = notCopied_;
    for (const auto& [path, reason] : notCopied)
        account.notCopied.push_back({path, reason});
    return account;
}

} // namespace orvanta::fs
