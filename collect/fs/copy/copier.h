#pragma once

#include "directory.h"
#include "staging.h"
#include "unique_fd.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvanta::fs {

// Copies items into a destination folder so that no existing name is ever
// replaced and no name ever shows a partial copy. Files are staged and
// published in batches after one flush of the destination's file system;
// finish() publishes the rest, after which every copy is on stable storage.
class Copier {
public:
    explicit Copier(const std::atomic<bool>* abandon = nullptr);
    ~Copier(); // drops whatever is still staged: nothing partial stays behind
    Copier(const Copier&) = delete;
    Copier& operator=(const Copier&) = delete;

    // Copies the item `name` of the open folder `srcDirFd` (links followed)
    // into the folder at `destPath`, unless that folder already holds the name.
    // Only regular files and folders are copied; anything else is never opened.
    void copyInto(int srcDirFd, std::string_view name, EntryType type, const std::string& destPath);

    // Publishes staged copies that have waited a while; cheap when none have.
    void publishIfStale();

    // Flushes and publishes everything staged and makes the names durable.
    void finish();

    std::uint64_t copied() const { return copied_; }

private:
    struct Staged {
        StagedFile file;
        std::string name;
    };
    using Clock = std::chrono::steady_clock;

    bool useDestination(const std::string& path);
    void copyFile(int srcFd, const struct stat& st, std::string_view name);
    void copyFolder(int srcFd, const struct stat& st, std::string_view name);
    bool destinationInside(const FileId& folder) const;
    void publishStaged();
    // Opens with `open`; when no descriptor was left, publishes the staged
    // copies, which frees theirs, and opens once more.
    template <typename Open>
    auto withDescriptorsFreed(Open open)
    {
        auto opened = open();
        if (!opened && (errno == EMFILE || errno == ENFILE) && !staged_.empty()) {
            publishStaged();
            opened = open();
        }
        return opened;
    }
    bool abandoned() const { return abandon_ && abandon_->load(std::memory_order_relaxed); }

    const std::atomic<bool>* abandon_;
    std::string destPath_;
    UniqueFd dest_;
    std::vector<Staged> staged_;
    std::unordered_set<std::string> stagedNames_;
    std::uint64_t stagedBytes_ = 0;
    Clock::time_point oldestStaged_{};
    std::uint64_t copied_ = 0;
};

} // namespace orvanta::fs
