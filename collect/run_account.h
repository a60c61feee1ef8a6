#pragma once

#include "fs/account.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvanta::fs {

class Copier;
class TreeWalk;

// Gathers what a run of the worker did not do over its passes: a fresh pass
// (after the list was replaced) walks the whole tree again, so the folders
// not searched and the names found nowhere are those of the last pass, and an
// item that failed twice is told once.
class RunAccount {
public:
    // `longestName`: the longest name, in bytes, the source or the
    // destination can hold; a typed name longer than that can be no file's.
    void addPass(const TreeWalk& walk, std::size_t longestName = SIZE_MAX);
    // The account of the run so far, with the copier's figures and failures.
    Account take(const Copier& copier) const;

private:
    void addVariants(Variants reached);

    std::vector<std::string> namesNotFound_;
    std::vector<std::string> unusableNames_; // typed names that can be no file's name
    std::vector<Problem> notSearched_;
    std::map<std::string, Problem> notCopied_; // by path
    std::vector<Variants> variants_;           // each item once, with every spelling that reached it
    bool stopped_ = false;
    bool sourceLost_ = false; // a pass ended because the source stopped answering
};

} // namespace orvanta::fs
