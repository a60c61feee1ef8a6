#include "fs/copy/staging.h"

#include "fs/copy/name_claim.h"
#include "fs/directory.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

namespace orvanta::fs {

namespace {

constexpr std::string_view temporaryPrefix = ".orvanta-";
constexpr std::string_view temporarySuffix = ".part";
constexpr std::size_t temporaryDigits = 16; // 12 random, 4 checking them

// temporaryName() and isTemporaryName() must get the same value here, so a change makes names
// already on disk unrecognised. The shift keeps the top 16 of 64 bits, which fit four hexadecimal
// digits.
unsigned checkDigits(unsigned long long random)
{
    unsigned long long h = (random ^ 0x6F7276616E7461ull) * 0x9E3779B97F4A7C15ull;
    return static_cast<unsigned>(h >> 48);
}

} // namespace

std::string temporaryName()
{
    // Each thread draws its own: one seed of its own, then a step of a
    // sequence that never repeats within 2^48 names.
    thread_local const unsigned long long seed = (std::random_device{}() * 0x100000001ull ^ std::random_device{}())
        ^ static_cast<unsigned long long>(::getpid());
    thread_local unsigned long long drawn = 0;
    const unsigned long long random = (seed + 0x9E3779B97F4A7C15ull * drawn++) & 0xFFFFFFFFFFFFull;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*s%012llx%04x%.*s", int(temporaryPrefix.size()), temporaryPrefix.data(), random,
                  checkDigits(random), int(temporarySuffix.size()), temporarySuffix.data());
    return buf;
}

bool isTemporaryName(std::string_view name)
{
    // 9 + 16 + 5 = 30 characters. Checking the size first keeps the substr() calls in range and
    // the prefix and suffix from overlapping.
    if (name.size() != temporaryPrefix.size() + temporaryDigits + temporarySuffix.size()
        || name.substr(0, temporaryPrefix.size()) != temporaryPrefix
        || name.substr(name.size() - temporarySuffix.size()) != temporarySuffix)
        return false;
    unsigned long long value = 0;
    for (char c : name.substr(temporaryPrefix.size(), temporaryDigits)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    // Sixteen digits of four bits fill the value exactly: the upper 48 bits are the random part,
    // the lower 16 its check.
    return checkDigits(value >> 16) == (value & 0xFFFF);
}

Result<std::string> makeTemporaryFolder(int dirFd)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = temporaryName();
        if (::mkdirat(dirFd, name.c_str(), 0700) == 0)
            return name;
        if (errno != EEXIST)
            break;
    }
    return Failure::ofErrno(Side::Destination); // EEXIST sixteen times over: something makes the names as they come
}

// Errors that mean the file system makes no hard links.
static bool refusesLinks(int error)
{
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK
        || error == EXDEV || error == EINVAL;
}

static bool renameNoReplace(int fromFd, const char* from, int toFd, const char* to)
{
#if defined(__linux__)
    return ::renameat2(fromFd, from, toFd, to, RENAME_NOREPLACE) == 0;
#elif defined(__APPLE__)
    return ::renameatx_np(fromFd, from, toFd, to, RENAME_EXCL) == 0;
#else
    errno = ENOSYS;
    return false;
#endif
}

// The failure of a call that published, or the name it found taken.
static Result<Publication> refusal(int error)
{
    if (error == EEXIST)
        return Publication::Exists;
    return Failure::of(error, Side::Destination);
}

Result<Publication> publishByRename(int fromFd, const std::string& tmpName, int toFd, std::string_view name,
                                    PublishWays* ways)
{
    PublishWays unknown;
    if (!ways)
        ways = &unknown;
    const std::string target(name);
    if (ways->renameNoReplace) {
        if (renameNoReplace(fromFd, tmpName.c_str(), toFd, target.c_str()))
            return Publication::Published;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return refusal(errno);
        ways->renameNoReplace = false;
    }

    // No atomic no-replace rename here: a hard link refuses existing names.
    struct stat st {};
    if (::fstatat(fromFd, tmpName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Failure::ofErrno(Side::Destination);
    if (!S_ISDIR(st.st_mode)) {
        if (ways->link) {
            if (::linkat(fromFd, tmpName.c_str(), toFd, target.c_str(), 0) == 0) {
                // Published; a temporary name left (the share refused its
                // removal) is a hidden name the next run removes.
                ::unlinkat(fromFd, tmpName.c_str(), 0);
                return Publication::Published;
            }
            if (errno == EEXIST || !refusesLinks(errno))
                return refusal(errno);
            ways->link = false;
        }
        // Neither a link nor a rename that refuses to replace.
        return publishOverPlaceholder(fromFd, tmpName, toFd, target);
    }
    // Folders cannot be linked; a plain rename would replace an empty folder.
    if (::fstatat(toFd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return Publication::Exists;
    if (::renameat(fromFd, tmpName.c_str(), toFd, target.c_str()) != 0)
        return Failure::ofErrno(Side::Destination);
    return Publication::Published;
}

// The strongest way first: where a rename refuses to replace, links are
// not asked about (each question costs a share a round trip or two).
PublishWays probePublishWays(int dirFd)
{
    PublishWays ways;
    std::string probe = temporaryName();
    UniqueFd made(::openat(dirFd, probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made)
        return ways;
    made.reset(); // an SMB server renames no file that is open
    std::string renamed = temporaryName();
    if (renameNoReplace(dirFd, probe.c_str(), dirFd, renamed.c_str())) {
        ::unlinkat(dirFd, renamed.c_str(), 0);
        return ways;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
        ways.renameNoReplace = false;
    const std::string linked = temporaryName();
    if (::linkat(dirFd, probe.c_str(), dirFd, linked.c_str(), 0) == 0)
        ::unlinkat(dirFd, linked.c_str(), 0);
    else if (refusesLinks(errno))
        ways.link = false;
    ::unlinkat(dirFd, probe.c_str(), 0);
    return ways;
}

StagedFile::StagedFile(UniqueFd fd, int dirFd, std::string tmpName)
    : fd_(std::move(fd)), dirFd_(dirFd), tmpName_(std::move(tmpName))
{
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept
{
    if (this != &other) {
        // The file held so far must go while its own dirFd_ and tmpName_ are still here; once they
        // are overwritten, its hidden name would stay on disk.
        discard();
        fd_ = std::move(other.fd_);
        dirFd_ = other.dirFd_;
        tmpName_ = std::move(other.tmpName_);
    }
    return *this;
}

StagedFile::~StagedFile()
{
    discard();
}

// Closed before its name goes: a share's client that is asked to remove an
// open file keeps it under another hidden name until it is closed, and its
// folder cannot be removed meanwhile.
void StagedFile::discard()
{
    fd_.reset();
    if (!tmpName_.empty() && dirFd_ >= 0)
        ::unlinkat(dirFd_, tmpName_.c_str(), 0);
    tmpName_.clear();
}

// Whether an open file can be given another name by its descriptor alone
// (through /proc/self/fd; AT_EMPTY_PATH needs a privilege).
static bool procFdAvailable()
{
#if defined(__linux__)
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
#else
    return false;
#endif
}

Result<StagedFile> StagedFile::create(int dirFd)
{
#if defined(__linux__) && defined(O_TMPFILE)
    if (procFdAvailable()) {
        int fd = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0)
            return StagedFile(UniqueFd(fd), dirFd, {});
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            return Failure::ofErrno(Side::Destination);
    }
#endif
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = temporaryName();
        int fd = ::openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return StagedFile(UniqueFd(fd), dirFd, std::move(name));
        if (errno != EEXIST)
            break;
    }
    return Failure::ofErrno(Side::Destination); // EEXIST sixteen times over: something makes the names as they come
}

Result<Publication> StagedFile::publish(int dirFd, std::string_view name, PublishWays* ways)
{
    if (tmpName_.empty())
        return linkFromDescriptor(dirFd, name);
    if (dirFd != dirFd_ && (!ways || ways->link) && procFdAvailable()) {
        Result<Publication> linked = linkFromDescriptor(dirFd, name);
        if (linked || !refusesLinks(linked.failure().error))
            return linked;
        if (ways)
            ways->link = false;
    }
    fd_.reset(); // an SMB server renames no file that is open
    Result<Publication> result = publishByRename(dirFd_, tmpName_, dirFd, name, ways);
    if (result == Publication::Published)
        tmpName_.clear();
    return result;
}

// A link to the open file itself: its folder is not looked in again.
Result<Publication> StagedFile::linkFromDescriptor(int dirFd, std::string_view name) const
{
    const std::string target(name);
#if defined(AT_EMPTY_PATH)
    if (::linkat(fd_.get(), "", dirFd, target.c_str(), AT_EMPTY_PATH) == 0)
        return Publication::Published;
    if (errno == EEXIST)
        return Publication::Exists;
#endif
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd_.get());
    if (::linkat(AT_FDCWD, procPath, dirFd, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return Publication::Published;
    return refusal(errno);
}

} // namespace orvanta::fs
