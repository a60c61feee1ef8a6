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

// A write that writes nothing tells no more than an I/O error would.
Outcome writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Failure::of(n < 0 ? errno : EIO, Side::Destination);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Outcome closeWritten(UniqueFd fd)
{
    if (::close(fd.release()) != 0)
        return Failure::ofErrno(Side::Destination);
    return {};
}

// A record, closed before the placeholder is made: it is older than the placeholder.
Outcome writeRecord(int dirFd, const std::string& record, const std::string& name)
{
    UniqueFd fd(::openat(dirFd, record.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return Failure::ofErrno(Side::Destination);
    Outcome written = writeAll(fd.get(), recordMark);
    if (written)
        written = writeAll(fd.get(), name);
    if (written)
        written = closeWritten(std::move(fd));
    if (!written)
        ::unlinkat(dirFd, record.c_str(), 0); // what is left is a hidden temporary: the next run removes it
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

// The name a record claims, if `fd` is one; empty if not.
Result<std::string> claimedName(int fd, const struct stat& st)
{
    if (st.st_size <= static_cast<off_t>(recordMark.size())
        || st.st_size > static_cast<off_t>(recordMark.size() + 4096))
        return std::string();
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    if (n < 0)
        return Failure::ofErrno(Side::Destination);
    if (n != static_cast<ssize_t>(bytes.size()) || !bytes.starts_with(recordMark))
        return std::string();
    return bytes.substr(recordMark.size());
}

} // namespace

Result<Publication> claimName(int dirFd, const std::string& name, NameClaim& claim)
{
    for (int attempt = 0; attempt < 16 && claim.record.empty(); ++attempt) {
        std::string record = temporaryName();
        const Outcome written = writeRecord(dirFd, record, name);
        if (written)
            claim.record = std::move(record);
        else if (written.failure().error != EEXIST || attempt == 15)
            return written.failure();
    }
    UniqueFd placeholder(::openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    const Outcome made = placeholder ? closeWritten(std::move(placeholder)) : Failure::ofErrno(Side::Destination);
    if (made)
        return Publication::Published;
    dropClaimRecord(dirFd, claim);
    if (made.failure().error == EEXIST)
        return Publication::Exists;
    return made.failure();
}

void dropClaimRecord(int dirFd, NameClaim& claim)
{
    if (claim.record.empty())
        return;
    ::unlinkat(dirFd, claim.record.c_str(), 0);
    claim.record.clear();
}

Result<Publication> publishOverPlaceholder(int fromFd, const std::string& tmpName, int toFd, const std::string& name)
{
    NameClaim claim;
    Result<Publication> claimed = claimName(toFd, name, claim);
    if (claimed != Publication::Published)
        return claimed;
    if (::renameat(fromFd, tmpName.c_str(), toFd, name.c_str()) == 0) {
        dropClaimRecord(toFd, claim);
        return Publication::Published;
    }
    const Failure failure = Failure::ofErrno(Side::Destination);
    // The placeholder, ours still: only the rename could have filled it. One
    // the share refuses to remove stays with its record, which the next run
    // finds and removes it by.
    if (::unlinkat(toFd, name.c_str(), 0) == 0)
        dropClaimRecord(toFd, claim);
    return failure;
}

Outcome removeAbandonedClaim(int dirFd, const std::string& tmpName)
{
    // Gone meanwhile, or no longer a file: nothing of a claim is left to remove.
    auto unlessGone
        = [] { return errno == ENOENT || errno == ELOOP ? Outcome() : Failure::ofErrno(Side::Destination); };
    const UniqueFd record(::openat(dirFd, tmpName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat recorded {};
    if (!record || ::fstat(record.get(), &recorded) != 0)
        return unlessGone();
    if (!S_ISREG(recorded.st_mode))
        return {};
    const Result<Temporary> journal = removeUnfinishedClaims(dirFd, record.get(), recorded);
    if (!journal)
        return journal.failure();
    if (*journal == Temporary::Journal)
        return {};
    const Result<std::string> name = claimedName(record.get(), recorded);
    if (!name)
        return name.failure();
    struct stat placeholder {};
    if (name->empty() || name->find('/') != std::string::npos)
        return {};
    if (::fstatat(dirFd, name->c_str(), &placeholder, AT_SYMLINK_NOFOLLOW) != 0)
        return unlessGone();
    if (S_ISREG(placeholder.st_mode) && placeholder.st_size == 0 && placeholder.st_uid == ::geteuid()
        && notOlder(placeholder, recorded) && ::unlinkat(dirFd, name->c_str(), 0) != 0)
        return unlessGone();
    return {};
}

} // namespace orvanta::fs
