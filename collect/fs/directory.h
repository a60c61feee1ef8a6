#pragma once

#include "fs/unique_fd.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::fs {

// Identity of a folder: device and inode.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

FileId fileIdOf(const struct stat& st);

// The same instant, to the nanosecond.
inline bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The identity of an open item. Where the system allows it, attributes the
// file system already sent are used, so that a network share is not asked
// again for what opening the item just told.
bool identityOf(int fd, FileId& id);

// The state of the item open as `fd` (size, times, mode) as its file system
// holds it now, not as a client of a share remembers it: sshfs, smbnetfs,
// NFS and FUSE clients keep attributes for seconds, and a file written on
// the server meanwhile would look untouched; on Linux one forced statx,
// one request to the server. False, errno set, when it cannot be asked.
bool statFresh(int fd, struct stat& st);
// The same for `st`, an fstat of `fd` already made: its state is asked anew.
bool refreshState(int fd, struct stat& st);

// Whether `error` is one a share's client gives once its server stopped
// answering or its mount went away, as well as for one item that cannot be
// read: asking the share's top folder (folderAnswers()) tells which.
bool isLostShareError(int error);
// Whether the folder open as `fd` still answers when its file system is
// asked anew; false, errno set, when asking fails with isLostShareError().
bool folderAnswers(int fd);
// Whether the file system `dev` is still mounted (not unmounted meanwhile,
// even lazily); asks the system, not the file system. True where it cannot tell.
bool stillMounted(dev_t dev);

// The same, through a descriptor opened anew on the same file: some clients
// (sshfs) keep what they were told until the file is opened again, whatever
// a forced stat asks. For the check at the end of a copy.
bool statReopened(int fd, struct stat& st);

// Entry types as the listing reports them (the DT_* values of <dirent.h>).
enum class EntryType : unsigned char { Unknown, Regular, Directory, Symlink, Other };

struct DirEntryView {
    std::string_view name; // valid until the next call of DirReader::next()
    EntryType type;
};

// Reads the items of a freshly opened folder one by one, without "." and
// "..", keeping nothing but one chunk of the listing at a time.
class DirReader {
public:
    DirReader(int dirFd, std::vector<char>& buffer);
    ~DirReader(); // NOLINT(performance-trivially-destructible): closes the DIR where there is no getdents64
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;

    bool next(DirEntryView& entry); // false at the end, or on failure
    bool failed() const { return failed_; }

    // Calls visit(entry) for every item left; false on failure. The walk
    // lists every folder through it: where the system lists a folder in
    // chunks, the step over a chunk is inline, in the caller's loop.
    template <class Visit> bool forEach(Visit&& visit)
    {
        DirEntryView entry;
#if defined(__linux__)
        for (std::size_t size; (size = readChunk()) > 0;)
            for (std::size_t pos = 0; nextInChunk(pos, size, entry);)
                visit(entry);
#else
        while (next(entry))
            visit(entry);
#endif
        return !failed_;
    }

private:
#if defined(__linux__)
    std::size_t readChunk(); // the bytes read into chunk_; 0 at the end or on failure
    // The next item of the chunk from `pos` on (up to `size`), without "."
    // and ".."; false at the chunk's end.
    bool nextInChunk(std::size_t& pos, std::size_t size, DirEntryView& entry) const
    {
        while (pos < size) {
            const auto* d = reinterpret_cast<const struct dirent64*>(chunk_ + pos);
            pos += d->d_reclen;
            if (!isDotOrDotDot(d->d_name)) {
                entry = DirEntryView{d->d_name, entryTypeOf(d->d_type)};
                return true;
            }
        }
        return false;
    }
#endif
    static bool isDotOrDotDot(const char* name)
    {
        return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    }
    static EntryType entryTypeOf(unsigned char dtype)
    {
        switch (dtype) {
        case DT_REG:
            return EntryType::Regular;
        case DT_DIR:
            return EntryType::Directory;
        case DT_LNK:
            return EntryType::Symlink;
        case DT_UNKNOWN:
            return EntryType::Unknown;
        default:
            return EntryType::Other;
        }
    }

    int fd_;
    std::vector<char>& buffer_;
    char* chunk_ = nullptr; // the buffer's bytes
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool failed_ = false;
#if !defined(__linux__)
    void* dir_ = nullptr; // the DIR read where there is no getdents64
#endif
};

// One read of a folder's items, without "." and "..". The names live in one
// buffer that is reused from folder to folder.
class Listing {
public:
    struct Entry {
        std::size_t offset;
        std::uint32_t length;
        EntryType type;
    };

    // Reads every item of the freshly opened folder `dirFd` (left open).
    bool read(int dirFd);

    std::size_t size() const { return entries_.size(); }
    std::string_view name(std::size_t i) const { return {names_.data() + entries_[i].offset, entries_[i].length}; }
    EntryType type(std::size_t i) const { return entries_[i].type; }

private:
    std::vector<Entry> entries_;
    std::string names_;
    std::vector<char> buffer_;
};

// Whether reading an opened folder updates its access time. Leave is refused
// (EPERM) unless the folder is the user's or the user may change any file's
// times; where the system has no such choice, it updates as it always does.
enum class AccessTime : unsigned char { Update, Leave };

// Opens a folder relative to `parentFd`, following a symbolic link. Never
// blocks on a FIFO and never opens a non-folder.
UniqueFd openFolderAt(int parentFd, const std::string& name, AccessTime time = AccessTime::Update);
// The same, but only a folder that is no link.
UniqueFd openPlainFolderAt(int parentFd, const std::string& name, AccessTime time = AccessTime::Update);
UniqueFd openFolder(const std::string& path, AccessTime time = AccessTime::Update);

// Whether the type in a listing may name a folder once links are followed.
inline bool mayBeFolder(EntryType t)
{
    return t == EntryType::Directory || t == EntryType::Symlink || t == EntryType::Unknown;
}

// Whether the open folder's file system may give it another inode number
// once the kernel has let go of it (overlays without unique numbers, FUSE, SMB).
bool inodeNumbersMayChange(int dirFd);

// How strictly an open folder must match an identity taken before.
enum class FolderMatch : std::uint8_t {
    Exact,                // the same device and inode
    RenumberingTolerated, // also the same device alone, on a file system that renumbers (FUSE, SMB, overlays)
};

// Whether the open folder `fd` is still the folder known as `id`: the one
// place that answers it, each caller choosing the strictness.
bool isSameFolder(int fd, const FileId& id, FolderMatch how);
// The same for the folder the path names now, strictly (FolderMatch::Exact).
bool isSameFolderAt(const std::string& path, const FileId& id);

// The longest name, in bytes, the folder at `path` can hold; SIZE_MAX when
// there is no limit or it cannot be told (no folder there).
std::size_t longestNameAt(const std::string& path);

// Whether the folder at `path` lies on a file system reached over a network
// or through a user-space server, where each listing waits for a round trip.
bool isNetworkFileSystem(const std::string& path);

} // namespace orvanta::fs
