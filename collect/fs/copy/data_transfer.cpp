#include "data_transfer.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#if defined(__linux__)
#include <linux/fs.h>
#endif

namespace orvanta::fs {

namespace {

constexpr std::size_t MiB = 1u << 20;
constexpr std::size_t bufferSize = MiB;

enum class Step { Done, Unsupported, Failed, Stopped };

// Where a copy stands: the data before `offset` is in place.
struct Position {
    off_t offset = 0;
    off_t sourceSize = 0; // when the copy began
    int error = 0;
    bool atDestination = false;

    Step fail(int err, bool destination)
    {
        error = err;
        atDestination = destination;
        return Step::Failed;
    }
};

#if defined(__linux__)

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto stepTarget = 40ms;

// Keeps each step of a copy short on fast and slow volumes alike: the step
// grows while steps are quick and shrinks when one took long. Sizes stay
// multiples of 1 MiB, so that clone ranges stay aligned to blocks.
class StepPacer {
public:
    StepPacer(std::size_t first, std::size_t largest) : size_(first), largest_(largest) {}

    std::size_t size() const { return size_; }
    void begin() { began_ = Clock::now(); }
    void end()
    {
        const auto took = Clock::now() - began_;
        if (took < stepTarget / 4 && size_ < largest_)
            size_ *= 2;
        else if (took > stepTarget && size_ > MiB)
            size_ /= 2;
    }

private:
    std::size_t size_;
    std::size_t largest_;
    Clock::time_point began_{};
};

// Errors after which another way of moving the data may still work.
bool notSupportedHere(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTTY || err == EBADF
        || err == EPERM;
}

bool writeFailure(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

#endif

#if defined(__linux__) && defined(FICLONERANGE)

Step cloneRanges(int in, int out, Position& at, const StopFlags& stop)
{
    StepPacer pacer(64 * MiB, 8192 * MiB);
    for (;;) {
        if (stop.raised())
            return Step::Stopped;
        const bool last = at.offset + off_t(pacer.size()) >= at.sourceSize;
        struct file_clone_range range {};
        range.src_fd = in;
        range.src_offset = static_cast<__u64>(at.offset);
        range.src_length = last ? 0 : pacer.size(); // 0: up to the end, wherever it is by now
        range.dest_offset = static_cast<__u64>(at.offset);
        pacer.begin();
        if (::ioctl(out, FICLONERANGE, &range) != 0) {
            if (errno == EINTR)
                continue;
            return notSupportedHere(errno) ? Step::Unsupported : at.fail(errno, writeFailure(errno));
        }
        pacer.end();
        if (last)
            return Step::Done;
        at.offset += off_t(range.src_length);
    }
}

#endif

#if defined(__linux__)

Step copyInKernel(int in, int out, Position& at, const StopFlags& stop)
{
    StepPacer pacer(MiB, 256 * MiB);
    for (;;) {
        if (stop.raised())
            return Step::Stopped;
        loff_t inOffset = at.offset;
        loff_t outOffset = at.offset;
        pacer.begin();
        const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, pacer.size(), 0);
        pacer.end();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return notSupportedHere(errno) ? Step::Unsupported : at.fail(errno, writeFailure(errno));
        }
        if (n == 0) // some file systems report an early end here; reading tells for sure
            return at.offset < at.sourceSize ? Step::Unsupported : Step::Done;
        at.offset += n;
    }
}

#endif

bool writeAll(int out, const char* data, std::size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(out, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

Step copyByReading(int in, int out, Position& at, const StopFlags& stop)
{
    auto buffer = std::make_unique<char[]>(bufferSize);
    for (;;) {
        if (stop.raised())
            return Step::Stopped;
        const ssize_t n = ::pread(in, buffer.get(), bufferSize, at.offset);
        if (n == 0)
            return Step::Done;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return at.fail(errno, false);
        }
        if (!writeAll(out, buffer.get(), static_cast<std::size_t>(n), at.offset))
            return at.fail(errno, true);
        at.offset += n;
    }
}

CopyOutcome outcomeOf(Step step, const Position& at)
{
    switch (step) {
    case Step::Done: return CopyOutcome::success();
    case Step::Stopped: return CopyOutcome::stopped();
    default: return CopyOutcome::failure(at.error, at.atDestination);
    }
}

} // namespace

CopyOutcome transferData(int in, int out, off_t sourceSize, const StopFlags& stop)
{
    if (stop.raised())
        return CopyOutcome::stopped();
    Position at;
    at.sourceSize = sourceSize;
    Step step = Step::Unsupported;
#if defined(__linux__) && defined(FICLONERANGE)
    step = cloneRanges(in, out, at, stop);
#endif
#if defined(__linux__)
    if (step == Step::Unsupported)
        step = copyInKernel(in, out, at, stop);
#endif
    if (step == Step::Unsupported)
        step = copyByReading(in, out, at, stop);
    return outcomeOf(step, at);
}

} // namespace orvanta::fs
