#include "fs/copy/data_transfer.h"

#include <sys/ioctl.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>

#if defined(__linux__)
#include <linux/fs.h>
#endif

namespace orvanta::fs {

namespace {

constexpr std::size_t MiB = 1u << 20;
constexpr std::size_t bufferSize = MiB;

enum class Step { Done, Unsupported, Failed, Stopped };

// The end of a stretch that runs to the end of the file, wherever it is by then.
constexpr off_t endOfFile = std::numeric_limits<off_t>::max();

// Where a copy stands: the data before `offset` is in place.
struct Position {
    off_t offset = 0;
    off_t sourceSize = 0; // when the copy began
    Failure failure;      // when a step failed
    CopyMeter* meter = nullptr;

    void advance(off_t moved)
    {
        offset += moved;
        if (meter)
            meter->bytes.fetch_add(static_cast<std::uint64_t>(moved), std::memory_order_relaxed);
    }

    Step fail(int err, Side failed) { return fail(Failure::of(err, failed)); }
    Step fail(const Failure& failed)
    {
        failure = failed;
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

// The side an in-kernel copy failed on: a full volume is the destination's.
Side sideOfKernelCopyFailure(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG ? Side::Destination : Side::Source;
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
            return notSupportedHere(errno) ? Step::Unsupported : at.fail(errno, sideOfKernelCopyFailure(errno));
        }
        pacer.end();
        if (last)
            return Step::Done;
        at.advance(off_t(range.src_length));
    }
}

#endif

#if defined(__linux__)

Step copyInKernel(int in, int out, Position& at, off_t end, StepPacer& pacer, const StopFlags& stop)
{
    while (at.offset < end) {
        if (stop.raised())
            return Step::Stopped;
        loff_t inOffset = at.offset;
        loff_t outOffset = at.offset;
        const auto length = static_cast<std::size_t>(std::min<off_t>(off_t(pacer.size()), end - at.offset));
        pacer.begin();
        const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, length, 0);
        pacer.end();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return notSupportedHere(errno) ? Step::Unsupported : at.fail(errno, sideOfKernelCopyFailure(errno));
        }
        if (n == 0) // some file systems report an early end here; reading tells for sure
            return at.offset < std::min(end, at.sourceSize) ? Step::Unsupported : Step::Done;
        at.advance(n);
    }
    return Step::Done;
}

// Where copy_file_range cannot (between two file systems): page by page in
// the kernel, without passing the data through a buffer of ours.
Step sendInKernel(int in, int out, Position& at, off_t end, StepPacer& pacer, const StopFlags& stop)
{
    if (::lseek(out, at.offset, SEEK_SET) != at.offset)
        return Step::Unsupported;
    bool sentAny = false;
    while (at.offset < end) {
        if (stop.raised())
            return Step::Stopped;
        off_t inOffset = at.offset;
        const auto length = static_cast<std::size_t>(std::min<off_t>(off_t(pacer.size()), end - at.offset));
        pacer.begin();
        const ssize_t n = ::sendfile(out, in, &inOffset, length);
        pacer.end();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return !sentAny && notSupportedHere(errno) ? Step::Unsupported
                                                       : at.fail(errno, sideOfKernelCopyFailure(errno));
        }
        if (n == 0) // the source ended early: it shrank meanwhile
            return Step::Done;
        sentAny = true;
        at.advance(n);
    }
    return Step::Done;
}

#endif

// Writes all `size` bytes at `offset`. A write that writes nothing tells
// no more than an I/O error would.
Outcome writeAll(int out, const char* data, std::size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(out, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Failure::of(n < 0 ? errno : EIO, Side::Destination);
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

// `toLength`: no further than the length the source had when the copy
// began (where it is a share's file of some length): its client, asked for
// more than the length it knows, asks the server for the length first, and
// a file that grew meanwhile is told as changed by the check after the copy.
// Elsewhere up to the end, which a file of the system may place beyond the
// length it tells.
Step copyByReading(int in, int out, Position& at, off_t end, char* buffer, const StopFlags& stop, bool toLength)
{
    if (toLength && at.sourceSize > 0)
        end = std::min(end, at.sourceSize);
    while (at.offset < end) {
        if (stop.raised())
            return Step::Stopped;
        const auto length = static_cast<std::size_t>(std::min<off_t>(off_t(bufferSize), end - at.offset));
        const ssize_t n = ::pread(in, buffer, length, at.offset);
        if (n == 0)
            return Step::Done;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return at.fail(errno, Side::Source);
        }
        if (Outcome written = writeAll(out, buffer, static_cast<std::size_t>(n), at.offset); !written)
            return at.fail(written.failure());
        at.advance(n);
    }
    return Step::Done;
}

// Copies stretches of the source to the same offsets of the destination: in
// the kernel while it can, then by reading and writing. What it learnt of
// the volumes and their pace carries from one stretch to the next.
class StretchMover {
public:
    StretchMover(WritesTo writesTo, ReadsFrom readsFrom)
    {
#if defined(__linux__)
        sends_ = writesTo == WritesTo::LocalVolume && readsFrom == ReadsFrom::LocalVolume;
#else
        (void)writesTo;
#endif
        toLength_ = readsFrom == ReadsFrom::Share;
    }

    // Copies from `at.offset` up to `end`, or up to the source's end if that comes first.
    Step move(int in, int out, Position& at, off_t end, const StopFlags& stop)
    {
#if defined(__linux__)
        if (inKernel_) {
            const Step step = copyInKernel(in, out, at, end, pacer_, stop);
            if (step != Step::Unsupported)
                return step;
            inKernel_ = false;
        }
        if (sends_) {
            const Step step = sendInKernel(in, out, at, end, pacer_, stop);
            if (step != Step::Unsupported)
                return step;
            sends_ = false;
        }
#endif
        if (!buffer_)
            buffer_.reset(new char[bufferSize]); // left uninitialised: every byte is read into before use (libc++ 14
                                                 // has no make_unique_for_overwrite)
        return copyByReading(in, out, at, end, buffer_.get(), stop, toLength_);
    }

private:
#if defined(__linux__)
    bool inKernel_ = true;
    bool sends_ = true;
    StepPacer pacer_{MiB, 256 * MiB};
#endif
    bool toLength_ = false;
    std::unique_ptr<char[]> buffer_;
};

// Where the source's next data lies, as its file system tells by SEEK_DATA
// and SEEK_HOLE.
struct DataAhead {
    enum Kind { Stretch, None, Unknown } kind = Unknown;
    off_t start = 0; // of the stretch of data
    off_t end = 0;   // where the hole after it begins, which may be the end of the file
};

DataAhead findData(int in, off_t from)
{
#ifdef SEEK_DATA
    const off_t start = ::lseek(in, from, SEEK_DATA);
    if (start < 0 && errno != ENXIO)
        return {};
    // After ENXIO, a hole found where `from` lies confirms there is no data
    // ahead: a file system that cannot tell fails here too.
    const off_t end = ::lseek(in, start < 0 ? from : start, SEEK_HOLE);
    if (end < 0)
        return {};
    if (start < 0)
        return {DataAhead::None};
    if (start < from || end <= start) // not as lseek promises; rather no answer than a copy going round
        return {};
    return {DataAhead::Stretch, start, end};
#else
    (void)in;
    (void)from;
    return {};
#endif
}

// Gives the destination the source's length once its last data is in: a
// hole at the end is only a length.
Step extendToSource(int in, int out, Position& at)
{
    struct stat st {};
    if (::fstat(in, &st) != 0)
        return at.fail(errno, Side::Source);
    if (st.st_size > at.offset && ::ftruncate(out, st.st_size) != 0)
        return at.fail(errno, Side::Destination);
    return Step::Done;
}

// Whether the source may have holes: fewer blocks are allocated to it than
// its length takes. Blocks allocated but never written (posix_fallocate)
// are no holes, though SEEK_DATA passes over them.
bool mayHaveHoles(const struct stat& source)
{
    return source.st_blocks < source.st_size / 512;
}

// Copies the data stretches only, so that holes in the source stay holes:
// copy_file_range, asked to copy a hole, fills it on some file systems. A
// source without holes, or whose file system cannot tell, is copied whole.
Step copyLeavingHoles(int in, int out, const struct stat& source, Position& at, const StopFlags& stop,
                      WritesTo writesTo, ReadsFrom readsFrom)
{
    StretchMover mover(writesTo, readsFrom);
    if (at.offset >= at.sourceSize || !mayHaveHoles(source))
        return mover.move(in, out, at, endOfFile, stop);
    for (;;) {
        if (stop.raised())
            return Step::Stopped;
        const DataAhead ahead = findData(in, at.offset);
        if (ahead.kind == DataAhead::Unknown)
            return mover.move(in, out, at, endOfFile, stop);
        if (ahead.kind == DataAhead::None)
            return extendToSource(in, out, at);
        at.offset = ahead.start;
        if (ahead.end >= at.sourceSize)
            return mover.move(in, out, at, endOfFile, stop);
        if (const Step step = mover.move(in, out, at, ahead.end, stop); step != Step::Done)
            return step;
        if (at.offset < ahead.end) // the source ended early: it shrank meanwhile
            return Step::Done;
    }
}

Outcome outcomeOf(Step step, const Position& at)
{
    switch (step) {
    case Step::Done:
        return {};
    case Step::Stopped:
        return Failure::stopped();
    default:
        return at.failure;
    }
}

} // namespace

Outcome transferData(int in, int out, const struct stat& source, const StopFlags& stop, WritesTo writesTo,
                     ReadsFrom readsFrom)
{
    if (stop.raised())
        return Failure::stopped();
    Position at;
    at.sourceSize = source.st_size;
    at.meter = stop.meter;
    Step step = Step::Unsupported;
#if defined(__linux__) && defined(FICLONERANGE)
    step = cloneRanges(in, out, at, stop);
#endif
    if (step == Step::Unsupported)
        step = copyLeavingHoles(in, out, source, at, stop, writesTo, readsFrom);
    return outcomeOf(step, at);
}

} // namespace orvanta::fs
