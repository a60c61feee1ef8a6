/*
 * Lists folders and opens them by descriptor, and tells whether a folder matches names without
 * regard to case. A listing keeps its names in one string, with entries pointing into it, and each
 * read replaces the previous contents. The system calls differ by platform, chosen when compiling.
 */
#include "directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/vfs.h>
#endif

namespace orvanta::fs {

FileId fileIdOf(const struct stat& st)
{
    return FileId{st.st_dev, st.st_ino};
}

std::string cName(std::string_view name)
{
    // The copy supplies the terminating null that the system calls need and a string_view need not
    // have.
    return std::string(name);
}

static EntryType entryTypeOf(unsigned char dtype)
{
    switch (dtype) {
    case DT_REG: return EntryType::Regular;
    case DT_DIR: return EntryType::Directory;
    case DT_LNK: return EntryType::Symlink;
    // Kept apart from Other: Copier::copyInto skips Other at once but looks up what an Unknown
    // entry really is.
    case DT_UNKNOWN: return EntryType::Unknown;
    default: return EntryType::Other;
    }
}

void Listing::add(std::string_view name, unsigned char dtype)
{
    if (name == "." || name == "..")
        return;
    // The offset is taken before the name is appended: after "ab", the name "cde" gets offset 2
    // and length 3.
    entries_.push_back(Entry{names_.size(), static_cast<std::uint32_t>(name.size()), entryTypeOf(dtype)});
    names_.append(name);
}

#if defined(__linux__)

bool Listing::read(int dirFd)
{
    entries_.clear();
    names_.clear();
    if (buffer_.empty())
        buffer_.resize(64 * 1024);
    for (;;) {
        // Reading goes on from the descriptor's current position, so dirFd must stand at the start
        // of the folder for a full listing.
        ssize_t n = ::getdents64(dirFd, buffer_.data(), buffer_.size());
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Entries read before the failure stay in the listing.
            return false;
        }
        for (ssize_t pos = 0; pos < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buffer_.data() + pos);
            add(d->d_name, d->d_type);
            // Records vary in length, so each one tells where the next begins.
            pos += d->d_reclen;
        }
    }
}

#else

bool Listing::read(int dirFd)
{
    entries_.clear();
    names_.clear();
    // closedir closes the descriptor it was given; the duplicate keeps the caller's open. Both
    // share one position, hence the rewind.
    int copy = ::dup(dirFd);
    if (copy < 0)
        return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart.
        errno = 0;
        struct dirent* d = ::readdir(dir);
        if (!d) {
            ok = errno == 0;
            break;
        }
        add(d->d_name, d->d_type);
    }
    ::closedir(dir);
    return ok;
}

#endif

UniqueFd openFolderAt(int parentFd, std::string_view name)
{
    std::string path = cName(name);
    // O_DIRECTORY makes anything but a folder fail; a link to a folder is followed.
    return UniqueFd(::openat(parentFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

UniqueFd openFolder(const std::string& path)
{
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

#if defined(__linux__)

// File systems on which single folders can be made case-insensitive.
static bool mayCasefold(int dirFd, dev_t dev)
{
    thread_local dev_t lastDev = 0;
    thread_local bool lastMay = false;
    thread_local bool lastKnown = false;
    // Consecutive folders on one device are answered here without taking the lock.
    if (lastKnown && lastDev == dev)
        return lastMay;
    lastKnown = true;
    lastDev = dev;
    static std::mutex mutex;
    static std::unordered_map<dev_t, bool> known;
    std::lock_guard lock(mutex);
    auto it = known.find(dev);
    if (it != known.end())
        return lastMay = it->second;
    struct statfs sfs {};
    bool may = false;
    if (::fstatfs(dirFd, &sfs) == 0) {
        constexpr long ext4 = 0xEF53, f2fs = 0xF2F52010, tmpfs = 0x01021994;
        may = sfs.f_type == ext4 || sfs.f_type == f2fs || sfs.f_type == tmpfs;
    }
    // A failed fstatfs is remembered as false too, so the device is not asked again.
    known.emplace(dev, may);
    return lastMay = may;
}

bool folderIgnoresCase(int dirFd, dev_t dev)
{
    constexpr int casefoldFlag = 0x40000000; // FS_CASEFOLD_FL
    if (!mayCasefold(dirFd, dev))
        return false;
    int flags = 0;
    // A folder whose flags cannot be read counts as case-sensitive.
    return ::ioctl(dirFd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & casefoldFlag) != 0;
}

#elif defined(_PC_CASE_SENSITIVE)

bool folderIgnoresCase(int dirFd, dev_t)
{
    // An error gives -1, which also counts as case-sensitive.
    return ::fpathconf(dirFd, _PC_CASE_SENSITIVE) == 0;
}

#else

bool folderIgnoresCase(int, dev_t)
{
    return false;
}

#endif

} // namespace orvanta::fs
