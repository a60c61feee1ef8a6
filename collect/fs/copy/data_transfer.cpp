#include "data_transfer.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#if defined(__linux__)
#include <linux/fs.h>
#endif

namespace orvanta::fs {

namespace {

constexpr std::size_t kernelChunk = 32u << 20; // a few tens of milliseconds of copying
constexpr std::size_t bufferSize = 1u << 20;

bool abandoned(const std::atomic<bool>* abandon)
{
    return abandon && abandon->load(std::memory_order_relaxed);
}

// Errors after which another way of moving the data may still work.
bool notSupportedHere(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTTY || err == EBADF
        || err == EPERM;
}

#if defined(__linux__)

bool cloneFile(int in, int out)
{
    return ::ioctl(out, FICLONE, in) == 0;
}

// Returns Failed with errno set when nothing was copied and another way may work.
TransferResult copyInKernel(int in, int out, const std::atomic<bool>* abandon, bool& unsupported)
{
    unsupported = false;
    bool copiedAny = false;
    for (;;) {
        if (abandoned(abandon))
            return TransferResult::Abandoned;
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kernelChunk, 0);
        if (n == 0)
            return TransferResult::Done;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            unsupported = !copiedAny && notSupportedHere(errno);
            return TransferResult::Failed;
        }
        copiedAny = true;
    }
}

#endif

bool writeAll(int out, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(out, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

TransferResult copyByReading(int in, int out, const std::atomic<bool>* abandon)
{
    auto buffer = std::make_unique<char[]>(bufferSize);
    for (;;) {
        if (abandoned(abandon))
            return TransferResult::Abandoned;
        ssize_t n = ::read(in, buffer.get(), bufferSize);
        if (n == 0)
            return TransferResult::Done;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return TransferResult::Failed;
        }
        if (!writeAll(out, buffer.get(), static_cast<std::size_t>(n)))
            return TransferResult::Failed;
    }
}

} // namespace

TransferResult transferData(int in, int out, const std::atomic<bool>* abandon)
{
    if (abandoned(abandon))
        return TransferResult::Abandoned;
#if defined(__linux__)
    if (cloneFile(in, out))
        return TransferResult::Done;
    bool unsupported = false;
    TransferResult result = copyInKernel(in, out, abandon, unsupported);
    if (!unsupported)
        return result;
    if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) < 0)
        return TransferResult::Failed;
#endif
    return copyByReading(in, out, abandon);
}

} // namespace orvanta::fs
