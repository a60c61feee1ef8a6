#include "tree_walk.h"

#include "folder_walker.h"

#include <system_error>
#include <thread>

namespace orvanta::fs {

TreeWalk::TreeWalk(WalkObserver& observer, Copier& copier, unsigned walkers)
    : observer_(observer), copier_(copier), walkers_(walkers < 1 ? 1 : walkers)
{
}

TreeWalk::~TreeWalk() = default;

std::string folderName(const std::string& path)
{
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path.empty() ? path : "/";
    std::size_t start = path.find_last_of('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

void TreeWalk::run(const std::string& root)
{
    WalkTasks tasks(walkers_, [this](const FoundItems& found) { copy(found); });
    std::vector<std::unique_ptr<FolderWalker>> walkers;
    for (std::size_t i = 0; i < walkers_; ++i)
        walkers.push_back(std::make_unique<FolderWalker>(i, observer_, tasks));
    walkers[0]->setAfterFolder([this, &tasks] {
        tasks.copyDue();
        copier_.publishIfStale();
    });
    const auto stopped = [this] { return observer_.stopRequested(); };
    const auto walkParts = [&](std::size_t i) {
        while (std::optional<Subtree> part = tasks.next(i, stopped))
            walkers[i]->walk(std::move(*part));
    };

    tasks.startWhole();
    std::vector<std::thread> helpers;
    try {
        for (std::size_t i = 1; i < walkers_; ++i)
            helpers.emplace_back(walkParts, i);
    } catch (const std::system_error&) {
        // Fewer walkers: the ones missing never ask for work.
    }
    Subtree whole;
    whole.name = root;
    walkers[0]->walk(std::move(whole));
    walkParts(0);
    for (std::thread& helper : helpers)
        helper.join();

    folders_ = 0;
    for (const auto& walker : walkers)
        folders_ += walker->foldersSearched();
}

void TreeWalk::copy(const FoundItems& found)
{
    for (const FoundItems::Item& item : found.items)
        copier_.copyInto(found.fd(), item.name, item.type, observer_.destination(), item.name);
}

} // namespace orvanta::fs
