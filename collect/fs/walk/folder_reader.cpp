#include "folder_reader.h"

#include "folder_descriptors.h"
#include "name_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cerrno>

namespace orvanta::fs {

namespace {

// The identity of an open folder. Where the system allows it, attributes the
// file system already sent are used, so that a network share is not asked
// again for what the open just told it.
bool identityOf(int fd, FileId& id)
{
#if defined(__linux__) && defined(STATX_INO)
    struct statx stx {};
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

Folder::State stateForOpenError(int error)
{
    switch (error) {
    case ENOENT:
        return Folder::State::Vanished;
    case ENOTDIR:
    case ELOOP:
        return Folder::State::NotFolder;
    default:
        return Folder::State::Failed;
    }
}

bool onPathAbove(const Folder& f)
{
    for (const Folder* a = f.parent; a; a = a->parent)
        if (a->id == f.id)
            return true;
    return false;
}

} // namespace

FolderReader::FolderReader(FolderDescriptors& descriptors, const NameIndex& names)
    : descriptors_(descriptors), names_(names)
{
}

Folder::State FolderReader::read(Folder& f)
{
    const int fd = descriptors_.pin(f);
    if (fd < 0) {
        f.error = errno;
        return stateForOpenError(f.error);
    }
    Folder::State state = Folder::State::Failed;
    if (!identityOf(fd, f.id)) {
        f.error = errno;
    } else {
        f.identified = true;
        state = onPathAbove(f) ? Folder::State::Cycle : list(f, fd);
    }
    descriptors_.unpin(f);
    if (state != Folder::State::Read)
        descriptors_.forget(f);
    return state;
}

Folder::State FolderReader::list(Folder& f, int fd)
{
    candidates_.clear();
    candidateNames_.clear();
    DirReader reader(fd, buffer_);
    for (DirEntryView entry; reader.next(entry);) {
        if (mayBeFolder(entry.type)) {
            candidates_.push_back({candidateNames_.size(), static_cast<std::uint32_t>(entry.name.size()), entry.type});
            candidateNames_.append(entry.name);
        }
        if (auto position = names_.find(entry.name))
            f.found.push_back(Folder::Match{std::string(entry.name), entry.type, *position});
    }
    if (reader.failed()) {
        f.error = errno;
        f.found.clear();
        return Folder::State::Failed;
    }
    f.ignoresCase = f.mayIgnoreCase && folderIgnoresCase(fd);
    if (f.ignoresCase)
        lookUpIgnoringCase(f, fd);
    std::sort(f.found.begin(), f.found.end(),
              [](const Folder::Match& a, const Folder::Match& b) { return a.position < b.position; });
    keepSubfolders(f);
    return Folder::State::Read;
}

// In a folder with its own rules for what a name means, a wanted name that
// is not listed verbatim may still name an item: the folder is asked.
void FolderReader::lookUpIgnoringCase(Folder& f, int fd)
{
    if (f.found.size() >= names_.size())
        return;
    for (const std::string& wanted : names_.names()) {
        const bool listed = std::any_of(f.found.begin(), f.found.end(), [&](const Folder::Match& m) { return m.name == wanted; });
        struct stat st {};
        if (!listed && ::fstatat(fd, wanted.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            f.found.push_back(Folder::Match{wanted, EntryType::Unknown, *names_.find(wanted)});
    }
}

void FolderReader::keepSubfolders(Folder& f)
{
    auto nameOf = [this](const Candidate& c) { return std::string_view(candidateNames_.data() + c.offset, c.length); };
    std::sort(candidates_.begin(), candidates_.end(),
              [&](const Candidate& a, const Candidate& b) { return nameOf(a) < nameOf(b); });
    f.subfolders.reserve(candidates_.size());
    for (const Candidate& c : candidates_) {
        auto sub = std::make_unique<Folder>();
        sub->parent = &f;
        sub->name = nameOf(c);
        sub->listedType = c.type;
        sub->depth = f.depth + 1;
        sub->position = static_cast<std::uint32_t>(f.subfolders.size());
        sub->mayIgnoreCase = f.ignoresCase;
        f.subfolders.push_back(std::move(sub));
    }
}

} // namespace orvanta::fs
