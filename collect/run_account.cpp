#include "run_account.h"

#include "fs/copy/copier.h"
#include "fs/walk/tree_walk.h"

namespace orvanta::fs {

void RunAccount::addPass(const TreeWalk& walk)
{
    stopped_ = !walk.completed();
    namesNotFound_ = stopped_ ? std::vector<std::string>{} : walk.namesNotFound();
    notSearched_ = walk.foldersNotSearched();
    for (const Problem& p : walk.itemsNotCopied())
        notCopied_[p.path] = p.reason;
}

Account RunAccount::take(const Copier& copier) const
{
    const Account& copies = copier.account();
    Account account;
    account.copied = copies.copied;
    account.alreadyThere = copies.alreadyThere;
    account.namesNotFound = namesNotFound_;
    account.notSearched = notSearched_;
    account.stopped = stopped_;
    // A fresh pass tries a failed item again: it is told once, with its last reason.
    std::map<std::string, Reason> notCopied = notCopied_;
    for (const Problem& p : copies.notCopied)
        notCopied[p.path] = p.reason;
    for (const auto& [path, reason] : notCopied)
        account.notCopied.push_back({path, reason});
    return account;
}

} // namespace orvanta::fs
