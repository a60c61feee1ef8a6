/*
 * Puts a time limit on a folder check that may block: a detached thread opens the folder and asks
 * it, while the caller waits for the result or the timeout, which counts as no answer.
 */
#include "share_probe.h"

#include "fs/directory.h"
#include "fs/unique_fd.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

struct Answer {
    std::mutex mutex;
    std::condition_variable given;
    std::optional<bool> answers; // under mutex
};

bool answersNow(const std::string& path)
{
    const orvanta::fs::UniqueFd folder = orvanta::fs::openFolder(path);
    if (!folder)
        return !orvanta::fs::isLostShareError(errno);
    return orvanta::fs::folderAnswers(folder.get());
}

} // namespace

bool answersWithin(const std::string& path, std::chrono::milliseconds bound)
{
    // Shared because the thread may outlive this call: with a bound of 500 ms and a reply after 3
    // s, it still writes here.
    auto answer = std::make_shared<Answer>();
    std::thread([answer, path] {
        const bool answers = answersNow(path);
        std::lock_guard lock(answer->mutex);
        answer->answers = answers;
        answer->given.notify_all();
    }).detach();
    std::unique_lock lock(answer->mutex);
    return answer->given.wait_for(lock, bound, [&] { return answer->answers.has_value(); }) && *answer->answers;
}
