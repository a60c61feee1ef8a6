// Runs the copier alone on some items of one folder and prints its account,
// so that the tests can run a copy as another user or under a small limit on
// open descriptors:
//   copy_job [--open-files N [--lent-back K]] SOURCE-FOLDER DESTINATION NAME...
// With --open-files the copy may open N descriptors beyond those open when it
// begins. With --lent-back, all of them but K are held elsewhere, as by a
// walk, and one is given back each time the copier asks for one. Prints
// "copied=<n>", "already=<n>", then "problem=<path>: <reason>" for each item
// not copied.
#include "fs/copy/copier.h"
#include "fs/descriptor_limits.h"
#include "held_descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using orvanta::fs::EntryType;

namespace {

EntryType typeOf(int dirFd, const char* name)
{
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryType::Unknown;
    return S_ISREG(st.st_mode) ? EntryType::Regular
        : S_ISDIR(st.st_mode)  ? EntryType::Directory
        : S_ISLNK(st.st_mode)  ? EntryType::Symlink
                               : EntryType::Other;
}

bool limitOpenFiles(long beyondOpen)
{
    const int lowestFree = ::fcntl(0, F_DUPFD, 0);
    if (lowestFree < 0)
        return false;
    ::close(lowestFree);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = static_cast<rlim_t>(lowestFree + beyondOpen);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

} // namespace

int main(int argc, char* argv[])
{
    int first = 1;
    long openFiles = -1;
    long lentBack = -1;
    if (argc > 2 && std::strcmp(argv[1], "--open-files") == 0) {
        openFiles = std::strtol(argv[2], nullptr, 10);
        first = 3;
        if (argc > 4 && std::strcmp(argv[3], "--lent-back") == 0) {
            lentBack = std::strtol(argv[4], nullptr, 10);
            first = 5;
        }
    }
    if (argc - first < 3) {
        std::fprintf(stderr, "usage: copy_job [--open-files N [--lent-back K]] SOURCE-FOLDER DESTINATION NAME...\n");
        return 2;
    }
    orvanta::fs::UniqueFd source = orvanta::fs::openFolder(argv[first]);
    if (!source) {
        std::perror(argv[first]);
        return 2;
    }
    if (openFiles >= 0 && !limitOpenFiles(openFiles)) {
        std::perror("setrlimit");
        return 2;
    }
    std::vector<int> held = lentBack >= 0 ? holdAllBut(static_cast<std::size_t>(lentBack)) : std::vector<int>{};
    // The descriptors held are kept for later in the budget, which closes
    // them one at a time as it needs a slot, as it does the folders the walk
    // keeps.
    std::vector<orvanta::fs::DescriptorBudget::Kept> lent(held.size()); // outlives the budget, which closes them
    orvanta::fs::DescriptorBudget budget(orvanta::fs::descriptorLimits().walk);
    for (std::size_t i = 0; i < held.size(); ++i) {
        lent[i].fd = held[i];
        budget.keep(lent[i]);
    }
    orvanta::fs::Copier copier;
    copier.useBudget(&budget);
    for (int i = first + 2; i < argc; ++i)
        copier.copyInto(source.get(), argv[i], typeOf(source.get(), argv[i]), argv[first + 1], argv[i]);
    copier.finish();
    const orvanta::fs::Account& account = copier.account();
    std::printf("copied=%llu\nalready=%llu\n", static_cast<unsigned long long>(account.copied),
                static_cast<unsigned long long>(account.alreadyThere));
    for (const orvanta::fs::Problem& problem : account.notCopied)
        std::printf("problem=%s: %s%s\n", problem.path.c_str(), orvanta::fs::reasonName(problem.reason),
                    problem.side == orvanta::fs::Side::Destination ? " @destination" : "");
    return 0;
}
