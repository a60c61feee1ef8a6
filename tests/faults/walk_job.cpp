// Runs one walk of a tree, with its copies, in a process of its own under a
// low limit on open descriptors, so that the limit binds this walk alone:
//   walk_job SOURCE DESTINATION NAMES-FILE WALKERS OPEN-LIMIT FREE
// NAMES-FILE holds the names to collect, one a line. OPEN-LIMIT becomes the
// process's RLIMIT_NOFILE; when FREE is not 0, descriptors the walk knows
// nothing of are held open beforehand until only FREE are left, as another
// part of a program would hold them. Prints, one a line: "searching NAME"
// for each folder in the order announced, "not-searched PATH" and
// "not-copied PATH" for what the walk or the copier gave up, then "folders=", "copied=",
// "completed=", "walkers=" and "held=". Exit status 0 once the walk has run,
// 2 when the process could not be set up as asked.
#include "fs/copy/copier.h"
#include "held_descriptors.h"
#include "recording_observer.h"
#include "fs/walk/tree_walk.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> readNames(const char* path)
{
    std::vector<std::string> names;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            names.push_back(line);
    return names;
}

std::size_t openDescriptors()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* d = ::readdir(dir))
            count += d->d_name[0] != '.';
        ::closedir(dir);
        --count; // the listing's own
    }
    return count;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: walk_job SOURCE DESTINATION NAMES-FILE WALKERS OPEN-LIMIT FREE\n");
        return 2;
    }
    const std::vector<std::string> names = readNames(argv[3]);
    const unsigned walkers = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    const rlim_t limit = std::strtoul(argv[5], nullptr, 10);
    const std::size_t free = std::strtoul(argv[6], nullptr, 10);

    struct rlimit rl {};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0 || openDescriptors() >= limit) {
        std::fprintf(stderr, "cannot set the limit on open descriptors to %lu\n", static_cast<unsigned long>(limit));
        return 2;
    }
    const std::vector<int> held = free == 0 ? std::vector<int>{} : holdAllBut(free);

    RecordingObserver observer(names, argv[2]);
    {
        orvanta::fs::Copier copier;
        orvanta::fs::TreeWalk walk(observer, copier, walkers);
        walk.run(argv[1]);
        copier.finish();
        for (const std::string& name : observer.events)
            std::printf("searching %s\n", name.c_str());
        for (const orvanta::fs::Problem& p : walk.foldersNotSearched())
            std::printf("not-searched %s (reason %d)\n", p.path.c_str(), static_cast<int>(p.reason));
        for (const orvanta::fs::Problem& p : walk.itemsNotCopied())
            std::printf("not-copied %s (reason %d)\n", p.path.c_str(), static_cast<int>(p.reason));
        for (const orvanta::fs::Problem& p : copier.account().notCopied)
            std::printf("not-copied %s (%s%s)\n", p.path.c_str(), orvanta::fs::reasonName(p.reason),
                        p.side == orvanta::fs::Side::Destination ? " @destination" : "");
        std::printf("folders=%llu\ncopied=%llu\ncompleted=%d\nwalkers=%u\nheld=%zu\n",
                    static_cast<unsigned long long>(walk.foldersSearched()),
                    static_cast<unsigned long long>(copier.copied()), walk.completed() ? 1 : 0, walk.walkersUsed(),
                    held.size());
    }
    for (int fd : held)
        ::close(fd);
    return 0;
}
