#include "fs/walk/folder_reader.h"

#include "fs/copy/copy_ahead.h"
#include "fs/walk/folder_descriptors.h"
#include "fs/name_index.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace orvanta::fs {

namespace {

Folder::State stateForOpenError(int error)
{
    switch (error) {
    case ENOENT:
        return Folder::State::Vanished; // gone since the listing; not told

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
        if (a->identified && a->id == f.id)
            return true;
    return false;
}

} // namespace

FolderReader::FolderReader(FolderDescriptors& descriptors, const NameIndex& names, FolderDescriptors::WhenShort whenShort,
                           CopyAhead* ahead)
    : descriptors_(descriptors), names_(names), whenShort_(whenShort), ahead_(ahead)
{
}

Folder::State FolderReader::read(Folder& f)
{
    // A walker that reads ahead holds descriptors only while it reads: the
    // copying thread may wait for them meanwhile.
    struct ReadingMark {
        DescriptorBudget* budget;
        ~ReadingMark()
        {
            if (budget)
                budget->readingDone();
        }
    } mark{whenShort_ == FolderDescriptors::WhenShort::GiveWay ? &descriptors_.budget() : nullptr};
    if (mark.budget)
        mark.budget->readingStarted();

    // The parent's descriptor serves its sub-folders; once the last of them
    // is open, and the parent has nothing to copy, it is closed.
    const bool lastOfParent = f.parent && f.parent->unopened.fetch_sub(1) == 1 && f.parent->found.empty();
    const FolderDescriptors::Reading reading = descriptors_.startReading(f, lastOfParent, whenShort_);
    if (reading.fd < 0) {
        const int error = errno;
        descriptors_.doneReading(f, reading, false);
        if (whenShort_ == FolderDescriptors::WhenShort::GiveWay && outOfDescriptors(error)) {
            if (f.parent)
                f.parent->unopened.fetch_add(1);
            return Folder::State::Unread;
        }
        f.error = error;
        return stateForOpenError(error);
    }
    Folder::State state = list(f, reading.fd);
    const bool servesAgain = state == Folder::State::Read && !(f.subfolders.empty() && f.found.empty());
    if (servesAgain)
        state = identify(f, reading.fd);
    if (state == Folder::State::Read && ahead_)
        offerHits(f, reading.fd);
    // Kept only while something will be opened or copied from it.
    descriptors_.doneReading(f, reading, state == Folder::State::Read && servesAgain);
    return state;
}

// A folder that will be opened again, or that has sub-folders, needs its
// identity: to be recognised when it is opened again by name, and to stop a
// walk that came round to one of its own ancestors. A folder with neither is
// never opened again and cannot be an ancestor of anything.
Folder::State FolderReader::identify(Folder& f, int fd)
{
    Folder::State state = Folder::State::Read;
    if (!identityOf(fd, f.id)) {
        f.error = errno;
        state = Folder::State::Failed;
    } else {
        f.identified = true;
        if (onPathAbove(f))
            state = Folder::State::Cycle;
    }
    if (state != Folder::State::Read) {
        f.found.clear();
        f.subfolders.clear();
        f.unopened.store(0, std::memory_order_relaxed);
    }
    return state;
}

Folder::State FolderReader::list(Folder& f, int fd)
{
    candidates_.clear();
    candidateNames_.clear();
    DirReader reader(fd, buffer_);
    const bool listed = reader.forEach([&](const DirEntryView& entry) {
        if (mayBeFolder(entry.type)) {
            candidates_.push_back({candidateNames_.size(), static_cast<std::uint32_t>(entry.name.size()), entry.type});
            candidateNames_.append(entry.name);
        }
        if (auto position = names_.find(entry.name))
            f.found.push_back(Folder::Match{std::string(entry.name), entry.type, *position});
    });
    if (!listed) {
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

void FolderReader::offerHits(Folder& f, int fd)
{
    std::string path;
    const CopyAhead::HitFolder folder{fd, f.id, [&] {
        if (path.empty())
            path = fullPath(&f);
        return path;
    }};
    for (Folder::Match& match : f.found)
        match.ticket = ahead_->offer(folder, match.name, match.type);
}

void FolderReader::keepSubfolders(Folder& f)
{
    auto nameOf = [this](const Candidate& c) { return std::string_view(candidateNames_.data() + c.offset, c.length); };
    std::sort(candidates_.begin(), candidates_.end(),
              [&](const Candidate& a, const Candidate& b) { return nameOf(a) < nameOf(b); });
    f.subfolders.make(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        Folder& sub = f.subfolders[i];
        sub.parent = &f;
        sub.name = nameOf(candidates_[i]);
        sub.listedType = candidates_[i].type;
        sub.depth = f.depth + 1;
        sub.position = static_cast<std::uint32_t>(i);
        sub.mayIgnoreCase = f.ignoresCase;
    }
    f.unopened.store(static_cast<std::uint32_t>(f.subfolders.size()), std::memory_order_relaxed);
}

} // namespace orvanta::fs
