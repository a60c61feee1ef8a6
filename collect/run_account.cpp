#include "run_account.h"

#include "fs/copy/copier.h"
#include "fs/name_index.h"
#include "fs/walk/tree_walk.h"

#include <algorithm>
#include <unordered_set>

namespace orvanta::fs {

void RunAccount::addPass(const TreeWalk& walk, std::size_t longestName)
{
    stopped_ = !walk.completed() && !walk.sourceLost();
    sourceLost_ = sourceLost_ || walk.sourceLost();
    namesNotFound_.clear();
    unusableNames_.clear();
    // A typed name the file-name encoding cannot express stands as an empty
    // name: it is told among the unusable names already, not as found nowhere.
    for (std::string& name : walk.namesNotFound()) {
        if (name.empty())
            continue;
        if (!NameIndex::isSingleComponent(name) || name.size() > longestName)
            unusableNames_.push_back(std::move(name));
        else if (walk.completed())
            namesNotFound_.push_back(std::move(name));
    }
    notSearched_ = walk.foldersNotSearched();
    for (Variants& reached : walk.variantsReached())
        addVariants(std::move(reached));
    for (const Problem& p : walk.itemsNotCopied())
        notCopied_[p.path] = p;
}

namespace {

// Each hit once: a fresh pass meets the hits of the passes before it again.
template <typename Item> void keepFirstOfEach(std::vector<Item>& items)
{
    std::unordered_set<std::string> seen;
    std::erase_if(items, [&seen](const Item& item) { return !seen.insert(item.from).second; });
}

} // namespace

void RunAccount::addVariants(Variants reached)
{
    const auto same = std::find_if(variants_.begin(), variants_.end(),
                                   [&reached](const Variants& v) { return v.path == reached.path; });
    if (same == variants_.end()) {
        variants_.push_back(std::move(reached));
        return;
    }
    for (std::string& typed : reached.typed)
        if (std::find(same->typed.begin(), same->typed.end(), typed) == same->typed.end())
            same->typed.push_back(std::move(typed));
}

Account RunAccount::take(const Copier& copier) const
{
    const Account& copies = copier.account();
    Account account = copies;
    account.notCopied.clear();
    keepFirstOfEach(account.passedOver);
    keepFirstOfEach(account.foundThere);
    account.alreadyThere = account.foundThere.size();
    account.namesNotFound = namesNotFound_;
    account.unusableNames = unusableNames_;
    account.notSearched = notSearched_;
    account.variants = variants_;
    account.stopped = stopped_;
    account.sourceLost = sourceLost_;
    // A fresh pass tries a failed item again: it is told once, with its last reason.
    std::map<std::string, Problem> notCopied = notCopied_;
    for (const Problem& p : copies.notCopied)
        notCopied[p.path] = p;
    for (const auto& [path, problem] : notCopied)
        account.notCopied.push_back(problem);
    return account;
}

} // namespace orvanta::fs
