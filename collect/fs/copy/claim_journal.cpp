#include "fs/copy/claim_journal.h"

#include "fs/copy/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <unordered_map>
#include <utility>

namespace orvanta::fs {

namespace {

// The journal's first line. Each entry after it ends in a NUL (no name
// holds one): "TSECONDS" gives the time the journal was made, as the
// destination's file system tells it; "+SIZE SECONDS NAME" claims NAME for a
// copy of SIZE bytes changed at SECONDS; "-NAME" strikes the claim out.
constexpr std::string_view journalMark = "orvanta: names being copied in\n";
constexpr off_t largestJournal = 256 << 20;
// Times a share keeps coarser than a second: FAT's are two seconds.
constexpr long long timeSlack = 2;
// How long after its claim a name may still be written: a copy made under
// its name is small (see Copier), and an SMB server may put off the time of
// a write by two seconds.
constexpr long long writingSlack = 10;

struct Recorded {
    long long size = 0;
    long long seconds = 0;
};

// A write that writes nothing tells no more than an I/O error would.
Outcome writeAllAt(int fd, std::string_view bytes, off_t at)
{
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Failure::of(n < 0 ? errno : EIO, Side::Destination);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return {};
}

// A file that ends before its length is read is not read whole: no better
// than an I/O error.
Outcome readAll(int fd, std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Failure::of(n < 0 ? errno : EIO, Side::Destination);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool readNumber(std::string_view& text, long long& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data() + text.size() || *end != ' ')
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

struct Claims {
    std::unordered_map<std::string, Recorded> names;
    long long since = 0; // when the journal was made
};

// The names a journal's entries leave claimed.
Claims claimsIn(std::string_view entries)
{
    Claims claims;
    std::unordered_map<std::string, Recorded>& names = claims.names;
    while (!entries.empty()) {
        const std::size_t end = entries.find('\0');
        if (end == std::string_view::npos)
            break; // the entry a kill cut short: its name was not made yet
        std::string_view entry = entries.substr(0, end);
        entries.remove_prefix(end + 1);
        if (entry.starts_with('-')) {
            names.erase(std::string(entry.substr(1)));
            continue;
        }
        if (entry.starts_with('T')) {
            std::from_chars(entry.data() + 1, entry.data() + entry.size(), claims.since);
            continue;
        }
        Recorded recorded;
        if (!entry.starts_with('+'))
            continue;
        entry.remove_prefix(1);
        if (readNumber(entry, recorded.size) && readNumber(entry, recorded.seconds) && !entry.empty()
            && entry.find('/') == std::string_view::npos)
            names[std::string(entry)] = recorded;
    }
    return claims;
}

bool isFinishedCopy(const struct stat& st, const Recorded& recorded)
{
    return st.st_size == recorded.size
        && std::llabs(static_cast<long long>(st.st_mtime) - recorded.seconds) <= timeSlack;
}

// Whether `item` was last written while the run that wrote `journal` (made
// at `since`) could write it: a file that stood there before, or that some
// other program wrote under the name after that run was killed, is not its.
bool writtenByThatRun(const struct stat& item, const struct stat& journal, long long since)
{
    const auto written = static_cast<long long>(item.st_mtime);
    return since > 0 && written >= since - timeSlack
        && written <= static_cast<long long>(journal.st_mtime) + writingSlack;
}

} // namespace

ClaimJournal::~ClaimJournal() = default;

Outcome ClaimJournal::claim(int dirFd, std::string_view name, const struct stat& st)
{
    if (name_.empty()) {
        for (int attempt = 0; attempt < 16 && name_.empty(); ++attempt) {
            std::string journal = temporaryName();
            fd_.reset(::openat(dirFd, journal.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd_)
                name_ = std::move(journal);
            else if (errno != EEXIST || attempt == 15)
                return Failure::ofErrno(Side::Destination);
        }
        end_ = 0;
        struct stat made {};
        Outcome begun = ::fstat(fd_.get(), &made) == 0 ? Outcome() : Failure::ofErrno(Side::Destination);
        if (begun)
            begun
                = append(std::string(journalMark) + 'T' + std::to_string(static_cast<long long>(made.st_mtime)) + '\0');
        if (!begun) {
            close(dirFd);
            return begun;
        }
    }
    std::string entry = '+' + std::to_string(static_cast<long long>(st.st_size)) + ' '
        + std::to_string(static_cast<long long>(st.st_mtime)) + ' ';
    entry.append(name);
    entry.push_back('\0');
    return append(entry);
}

void ClaimJournal::strike(int dirFd, std::string_view name)
{
    std::string entry = "-";
    entry.append(name);
    entry.push_back('\0');
    if (!append(entry))
        close(dirFd); // no journal names the other program's file
}

void ClaimJournal::close(int dirFd)
{
    if (name_.empty())
        return;
    fd_.reset();
    // Left behind (the share refused the removal), it names finished copies
    // only, which the next run keeps, and goes with the temporaries then.
    if (!std::exchange(keep_, false))
        ::unlinkat(dirFd, name_.c_str(), 0);
    name_.clear();
}

Outcome ClaimJournal::append(const std::string& entry)
{
    Outcome written = writeAllAt(fd_.get(), entry, end_);
    if (written)
        end_ += static_cast<off_t>(entry.size());
    return written;
}

Result<Temporary> removeUnfinishedClaims(int dirFd, int fd, const struct stat& st)
{
    if (st.st_size < static_cast<off_t>(journalMark.size()) || st.st_size > largestJournal)
        return Temporary::NotAJournal;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (Outcome read = readAll(fd, bytes); !read)
        return read.failure();
    if (!bytes.starts_with(journalMark))
        return Temporary::NotAJournal;
    const Claims claims = claimsIn(std::string_view(bytes).substr(journalMark.size()));
    Outcome removed;
    for (const auto& [name, recorded] : claims.names) {
        struct stat item {};
        if (::fstatat(dirFd, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && removed)
                removed = Failure::ofErrno(Side::Destination);
            continue;
        }
        if (S_ISREG(item.st_mode) && item.st_uid == ::geteuid() && !isFinishedCopy(item, recorded)
            && writtenByThatRun(item, st, claims.since) && ::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT
            && removed)
            removed = Failure::ofErrno(Side::Destination);
    }
    if (!removed)
        return removed.failure();
    return Temporary::Journal;
}

} // namespace orvanta::fs
