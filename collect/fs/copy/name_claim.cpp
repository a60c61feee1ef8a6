#include "fs/copy/name_claim.h"

#include "fs/copy/claim_journal.h"
#include "fs/directory.h"
#include "fs/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace orvanta::fs {

namespace {

// The first line of a claim's record; the claimed name follows it.
constexpr std::string_view recordMark = "orvanta: a name claimed by a placeholder\n";

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A record, closed before the placeholder is made: it is older than the placeholder.
bool writeRecord(int dirFd, const std::string& record, const std::string& name)
{
    UniqueFd fd(::openat(dirFd, record.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    const bool written = writeAll(fd.get(), recordMark) && writeAll(fd.get(), name) && ::close(fd.release()) == 0;
    if (!written)
        ::unlinkat(dirFd, record.c_str(), 0);
    return written;
}

bool notOlder(const struct stat& item, const struct stat& than)
{
#if defined(__APPLE__)
    const timespec a = item.st_mtimespec, b = than.st_mtimespec;
#else
    const timespec a = item.st_mtim, b = than.st_mtim;
#endif
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// The name a record claims, if `fd` is one.
std::string claimedName(int fd, const struct stat& st)
{
    if (st.st_size <= static_cast<off_t>(recordMark.size())
        || st.st_size > static_cast<off_t>(recordMark.size() + 4096))
        return {};
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())
        || !bytes.starts_with(recordMark))
        return {};
    return bytes.substr(recordMark.size());
}

} // namespace

PublishResult claimName(int dirFd, const std::string& name, NameClaim& claim)
{
    for (int attempt = 0; attempt < 16 && claim.record.empty(); ++attempt) {
        std::string record = temporaryName();
        if (writeRecord(dirFd, record, name))
            claim.record = std::move(record);
        else if (errno != EEXIST)
            return PublishResult::Failed;
    }
    if (claim.record.empty())
        return PublishResult::Failed;
    UniqueFd placeholder(::openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (placeholder && ::close(placeholder.release()) == 0)
        return PublishResult::Published;
    const int error = errno;
    dropClaimRecord(dirFd, claim);
    errno = error;
    return error == EEXIST ? PublishResult::Exists : PublishResult::Failed;
}

void dropClaimRecord(int dirFd, NameClaim& claim)
{
    if (claim.record.empty())
        return;
    ::unlinkat(dirFd, claim.record.c_str(), 0);
    claim.record.clear();
}

PublishResult publishOverPlaceholder(int fromFd, const std::string& tmpName, int toFd, const std::string& name)
{
    NameClaim claim;
    const PublishResult claimed = claimName(toFd, name, claim);
    if (claimed != PublishResult::Published)
        return claimed;
    if (::renameat(fromFd, tmpName.c_str(), toFd, name.c_str()) == 0) {
        dropClaimRecord(toFd, claim);
        return PublishResult::Published;
    }
    const int error = errno;
    ::unlinkat(toFd, name.c_str(), 0); // the placeholder, ours still: only the rename could have filled it
    dropClaimRecord(toFd, claim);
    errno = error;
    return PublishResult::Failed;
}

void removeAbandonedClaim(int dirFd, const std::string& tmpName)
{
    const UniqueFd record(::openat(dirFd, tmpName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat recorded {};
    if (!record || ::fstat(record.get(), &recorded) != 0 || !S_ISREG(recorded.st_mode)
        || removeUnfinishedClaims(dirFd, record.get(), recorded))
        return;
    const std::string name = claimedName(record.get(), recorded);
    struct stat placeholder {};
    if (!name.empty() && name.find('/') == std::string::npos
        && ::fstatat(dirFd, name.c_str(), &placeholder, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(placeholder.st_mode)
        && placeholder.st_size == 0 && placeholder.st_uid == ::geteuid() && notOlder(placeholder, recorded))
        ::unlinkat(dirFd, name.c_str(), 0);
}

} // namespace orvanta::fs
