#include "fs/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <string>

#if defined(__linux__)
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#elif defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#endif

namespace orvanta::fs {

FileId fileIdOf(const struct stat& st)
{
    return FileId{st.st_dev, st.st_ino};
}

#if defined(__linux__)

DirReader::DirReader(int dirFd, std::vector<char>& buffer) : fd_(dirFd), buffer_(buffer)
{
    constexpr std::size_t chunk = std::size_t{64} << 10;
    if (buffer_.size() < chunk)
        buffer_.resize(chunk);
    chunk_ = buffer_.data();
}

DirReader::~DirReader() = default;

std::size_t DirReader::readChunk()
{
    for (;;) {
        const ssize_t n = ::getdents64(fd_, chunk_, buffer_.size());
        if (n < 0 && errno == EINTR)
            continue;
        // The end of the folder and an error both return 0, so failed_ is what tells them apart.
        failed_ = n < 0;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

bool DirReader::next(DirEntryView& entry)
{
    for (;;) {
        // A chunk may hold nothing but "." and "..", hence the loop: only an empty read ends the
        // listing.
        if (nextInChunk(pos_, end_, entry))
            return true;
        end_ = readChunk();
        pos_ = 0;
        if (end_ == 0)
            return false;
    }
}

#else

DirReader::DirReader(int dirFd, std::vector<char>& buffer) : fd_(dirFd), buffer_(buffer)
{
    // closedir() closes the descriptor its stream owns, so the stream gets a duplicate and the
    // caller's stays open.
    int copy = ::dup(dirFd);
    dir_ = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!dir_) {
        // A failed fdopendir() does not take the descriptor over.
        if (copy >= 0)
            ::close(copy);
        failed_ = true;
    }
}

DirReader::~DirReader()
{
    if (dir_)
        ::closedir(static_cast<DIR*>(dir_));
}

bool DirReader::next(DirEntryView& entry)
{
    while (dir_) {
        // readdir() returns null both at the end and on failure and leaves errno alone at the end,
        // so errno must be cleared before each call.
        errno = 0;
        struct dirent* d = ::readdir(static_cast<DIR*>(dir_));
        if (!d) {
            failed_ = errno != 0;
            return false;
        }
        if (!isDotOrDotDot(d->d_name)) {
            entry = DirEntryView{d->d_name, entryTypeOf(d->d_type)};
            return true;
        }
    }
    return false;
}

#endif

bool Listing::read(int dirFd)
{
    entries_.clear();
    names_.clear();
    DirReader reader(dirFd, buffer_);
    DirEntryView entry;
    while (reader.next(entry)) {
        // Names are stored end to end without separators, and by offset because names_ may move as
        // it grows: "ab" then "cde" give offsets 0 and 2. The offset must be taken before the
        // append.
        entries_.push_back(Entry{names_.size(), static_cast<std::uint32_t>(entry.name.size()), entry.type});
        names_.append(entry.name);
    }
    // On failure the items read so far stay in the listing.
    return !reader.failed();
}

// The identity of an open folder. Where the system allows it, attributes the
// file system already sent are used, so that a network share is not asked
// again for what the open just told it.
bool isSameFolder(int fd, const FileId& id, FolderMatch how)
{
    FileId opened;
    if (!identityOf(fd, opened))
        return false;
    if (opened == id)
        return true;
    // With the same device but inode 90 instead of 12, only the tolerant match can succeed, and
    // only on a renumbering file system. The cheap tests come first, sparing a system call.
    return how == FolderMatch::RenumberingTolerated && opened.dev == id.dev && inodeNumbersMayChange(fd);
}

std::size_t longestNameAt(const std::string& path)
{
    const long longest = path.empty() ? -1 : ::pathconf(path.c_str(), _PC_NAME_MAX);
    return longest < 0 ? SIZE_MAX : static_cast<std::size_t>(longest);
}

bool isSameFolderAt(const std::string& path, const FileId& id)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && fileIdOf(st) == id;
}

bool isLostShareError(int error)
{
    switch (error) {
    case EIO:
    case ENOTCONN:
    case ESTALE:
    case ENODEV:
    case ENXIO:
    case ETIMEDOUT:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ESHUTDOWN:
        return true;
    default:
        return false;
    }
}

bool folderAnswers(int fd)
{
    struct stat st {};
    if (!statFresh(fd, st))
        return !isLostShareError(errno);
    // Some clients (smbnetfs) answer attributes from what they remember; a
    // folder opened for listing is asked of the server.
    const UniqueFd listed(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return listed || !isLostShareError(errno);
}

bool stillMounted(dev_t dev)
{
#if defined(__linux__)
    std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
    if (!mounts)
        return true;
    bool found = false;
    unsigned major = 0;
    unsigned minor = 0;
    char line[4096];
    while (!found && std::fgets(line, sizeof line, mounts))
        found = std::sscanf(line, "%*u %*u %u:%u", &major, &minor) == 2 && makedev(major, minor) == dev;
    std::fclose(mounts);
    return found;
#else
    (void)dev;
    return true;
#endif
}

#if defined(__linux__) && defined(STATX_BASIC_STATS)
// What a copy is checked by (size, times, mode, links), where statx gave it.
static void applyState(const struct statx& stx, struct stat& st)
{
    if (stx.stx_mask & STATX_SIZE)
        st.st_size = static_cast<off_t>(stx.stx_size);
    if (stx.stx_mask & STATX_BLOCKS)
        st.st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
    if (stx.stx_mask & STATX_MODE)
        st.st_mode = (st.st_mode & S_IFMT) | (stx.stx_mode & ~S_IFMT);
    if (stx.stx_mask & STATX_NLINK)
        st.st_nlink = static_cast<nlink_t>(stx.stx_nlink);
    if (stx.stx_mask & STATX_MTIME)
        st.st_mtim = timespec{static_cast<time_t>(stx.stx_mtime.tv_sec), static_cast<long>(stx.stx_mtime.tv_nsec)};
    if (stx.stx_mask & STATX_CTIME)
        st.st_ctim = timespec{static_cast<time_t>(stx.stx_ctime.tv_sec), static_cast<long>(stx.stx_ctime.tv_nsec)};
}

// `st` as statx gave it, where it gave every field a copy needs.
static bool fromStatx(const struct statx& stx, struct stat& st)
{
    constexpr unsigned needed = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_BLOCKS
        | STATX_ATIME | STATX_MTIME | STATX_CTIME;
    if ((stx.stx_mask & needed) != needed)
        return false;
    st = {};
    st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    st.st_ino = static_cast<ino_t>(stx.stx_ino);
    st.st_mode = stx.stx_mode & S_IFMT;
    st.st_uid = stx.stx_uid;
    st.st_gid = stx.stx_gid;
    st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
    st.st_blksize = static_cast<blksize_t>(stx.stx_blksize);
    st.st_atim = timespec{static_cast<time_t>(stx.stx_atime.tv_sec), static_cast<long>(stx.stx_atime.tv_nsec)};
    applyState(stx, st);
    return true;
}
#endif

bool statFresh(int fd, struct stat& st)
{
#if defined(__linux__) && defined(STATX_BASIC_STATS)
    // One request to a share's server where fstat and a refresh would be two.
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx) != 0)
        return false;
    if (fromStatx(stx, st))
        return true;
    // A file system that leaves fields out: those as fstat has them.
    if (::fstat(fd, &st) != 0)
        return false;
    applyState(stx, st);
    return true;
#else
    return ::fstat(fd, &st) == 0 && refreshState(fd, st);
#endif
}

bool refreshState(int fd, struct stat& st)
{
#if defined(__linux__) && defined(STATX_BASIC_STATS)
    // AT_STATX_FORCE_SYNC makes a network or FUSE client ask its server;
    // local file systems answer as fstat does.
    struct statx stx {};
    constexpr unsigned wanted = STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_MODE | STATX_NLINK | STATX_BLOCKS;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, wanted, &stx) != 0)
        return false;
    applyState(stx, st);
#endif
    // macOS: fstat asks the server of an SMB or NFS mount whenever the
    // client's attribute cache has timed out; no call forces it sooner.
    return true;
}

bool statReopened(int fd, struct stat& st)
{
#if defined(__linux__)
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const UniqueFd again(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (again)
        return statFresh(again.get(), st);
    const int error = errno;
    const bool noProc = error == ENOENT && ::access("/proc/self/fd", F_OK) != 0;
    if (!noProc && error != EMFILE && error != ENFILE) {
        errno = error;
        return false; // the file itself cannot be opened again: gone from the share, say
    }
#endif
    return statFresh(fd, st); // no /proc here, or no descriptor to spare
}

bool identityOf(int fd, FileId& id)
{
#if defined(__linux__) && defined(STATX_INO)
    struct statx stx {};
    // The empty path with AT_EMPTY_PATH describes `fd` itself. A file system may leave the inode
    // out, which the mask shows; fstat() then answers.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &stx) == 0 && (stx.stx_mask & STATX_INO)) {
        id = FileId{static_cast<dev_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)), static_cast<ino_t>(stx.stx_ino)};
        return true;
    }
#endif
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    id = fileIdOf(st);
    return true;
}

// How a folder is opened to be read: never blocking on a FIFO, and, where
// asked and the system allows, leaving its access time.
static int folderOpenFlags(AccessTime time)
{
    // O_DIRECTORY makes the open fail on anything but a folder.
    int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
#if defined(O_NOATIME)
    if (time == AccessTime::Leave)
        flags |= O_NOATIME;
#else
    (void)time;
#endif
    return flags;
}

UniqueFd openFolderAt(int parentFd, const std::string& name, AccessTime time)
{
    return UniqueFd(::openat(parentFd, name.c_str(), folderOpenFlags(time)));
}

UniqueFd openPlainFolderAt(int parentFd, const std::string& name, AccessTime time)
{
    // O_NOFOLLOW concerns the last component only; links earlier in `name` are still followed.
    return UniqueFd(::openat(parentFd, name.c_str(), folderOpenFlags(time) | O_NOFOLLOW));
}

UniqueFd openFolder(const std::string& path, AccessTime time)
{
    return UniqueFd(::open(path.c_str(), folderOpenFlags(time)));
}

#if defined(__linux__)

bool inodeNumbersMayChange(int dirFd)
{
    struct statfs sfs {};
    if (::fstatfs(dirFd, &sfs) != 0)
        return false;
    // f_type may be signed, and numbers such as CIFS's would be negative in 32 bits; the cast lets
    // them match.
    switch (static_cast<unsigned long>(sfs.f_type)) {
    case 0x794C7630: // overlay
    case 0x65735546: // FUSE
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
        return true;
    default:
        return false;
    }
}

bool isNetworkFileSystem(const std::string& path)
{
    struct statfs sfs {};
    if (::statfs(path.c_str(), &sfs) != 0)
        return false;
    switch (static_cast<unsigned long>(sfs.f_type)) {
    case 0x6969:     // NFS
    case 0x517B:     // SMB
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x65735546: // FUSE
    case 0x01021997: // 9P
    case 0x00C36400: // Ceph
    case 0x5346414F: // AFS
    case 0x6B414653: // kAFS
    case 0x73757245: // Coda
    case 0x564C:     // NCP
    case 0x47504653: // GPFS
    case 0x0BD00BD0: // Lustre
        return true;
    default:
        return false;
    }
}

#elif defined(__APPLE__)

bool inodeNumbersMayChange(int dirFd)
{
    struct statfs sfs {};
    // A failed query counts as stable numbering, which keeps the comparison strict.
    return ::fstatfs(dirFd, &sfs) == 0 && (sfs.f_flags & MNT_LOCAL) == 0;
}

bool isNetworkFileSystem(const std::string& path)
{
    struct statfs sfs {};
    if (::statfs(path.c_str(), &sfs) != 0)
        return false;
    return (sfs.f_flags & MNT_LOCAL) == 0;
}

#else

bool inodeNumbersMayChange(int)
{
    return false;
}

bool isNetworkFileSystem(const std::string&)
{
    return false;
}

#endif

} // namespace orvanta::fs
