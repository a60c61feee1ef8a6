#include "fs/walk/folder_reader.h"

#include "fs/walk/folder_descriptors.h"
#include "fs/name_forms.h"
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

FolderReader::FolderReader(FolderDescriptors& descriptors, const NameIndex& names,
                           FolderDescriptors::WhenShort whenShort)
    : descriptors_(descriptors), names_(names), whenShort_(whenShort)
{
}

Folder::State FolderReader::read(Folder& f)
{
    // A worker that reads ahead holds descriptors only while it reads
    // (counted as reading from startReading() to doneReading()): the copying
    // thread may wait for them meanwhile.
    // The parent's descriptor serves its sub-folders; once the last of them
    // is open, and the parent has nothing to copy, it is closed.
    const FolderDescriptors::Reading reading = descriptors_.startReading(f, whenShort_);
    if (reading.fd < 0) {
        const int error = errno;
        const bool givesWay = whenShort_ == FolderDescriptors::WhenShort::GiveWay && outOfDescriptors(error);
        descriptors_.doneReading(f, reading, false, givesWay);
        if (givesWay)
            return Folder::State::Unread;
        f.error = error;
        return stateForOpenError(error);
    }
    Folder::State state = list(f, reading.fd);
    const bool servesAgain = state == Folder::State::Read && !(f.subfolders.empty() && f.found.empty());
    if (servesAgain)
        state = identify(f, reading.fd);
    if (state == Folder::State::Read && hitsFound_ && !f.found.empty())
        hitsFound_(f, reading.fd);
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
        f.unopened = 0;
    }
    return state;
}

Folder::State FolderReader::list(Folder& f, int fd)
{
    candidates_.clear();
    candidateNames_.clear();
    spellings_.clear();
    spellingNames_.clear();
    DirReader reader(fd, buffer_);
    const bool listed = reader.forEach([&](const DirEntryView& entry) {
        if (mayBeFolder(entry.type)) {
            candidates_.push_back({candidateNames_.size(), static_cast<std::uint32_t>(entry.name.size()), entry.type});
            candidateNames_.append(entry.name);
        }
        const NameIndex::ItemMatch item = names_.match(entry.name);
        if (item.position)
            f.found.push_back(Folder::Match{std::string(entry.name), entry.type, *item.position, {}, {}, {}});
        if (item.mayBeVariant) {
            const std::size_t match = item.position ? f.found.size() - 1 : noMatch;
            spellings_.push_back(
                {spellingNames_.size(), static_cast<std::uint32_t>(entry.name.size()), entry.type, match});
            spellingNames_.append(entry.name);
        }
    });
    if (!listed) {
        f.error = errno;
        f.found.clear();
        return Folder::State::Failed;
    }
    if (!spellings_.empty())
        matchOtherSpellings(f, fd);
    std::sort(f.found.begin(), f.found.end(),
              [](const Folder::Match& a, const Folder::Match& b) { return a.position < b.position; });
    for (Folder::Match& match : f.found)
        match.spellings = spellingsOf(match);
    keepSubfolders(f);
    return Folder::State::Read;
}

// Items that may spell a wanted name otherwise than it was typed. A wanted
// name listed verbatim here reaches that item alone. Another Unicode form
// always matches; another case matches where the folder, asked for the
// wanted name, finds that very item.
void FolderReader::matchOtherSpellings(Folder& f, int fd)
{
    verbatim_.clear();
    for (const Folder::Match& m : f.found)
        verbatim_.push_back(m.position);
    std::sort(verbatim_.begin(), verbatim_.end());
    lookups_.clear();
    for (const Spelling& item : spellings_) {
        const std::string_view name(spellingNames_.data() + item.offset, item.length);
        names_.variantsOf(name, variants_);
        std::size_t match = item.match;
        std::optional<Found> itemFound;
        for (const NameIndex::Variant& v : variants_) {
            if (std::binary_search(verbatim_.begin(), verbatim_.end(), v.position))
                continue;
            if (!v.sameForm && !folderResolvesTo(fd, v.position, name, itemFound))
                continue;
            if (match == noMatch) {
                f.found.push_back(Folder::Match{std::string(name), item.type, v.position, {}, {}, {}});
                match = f.found.size() - 1;
            } else {
                reachedAlsoBy(f.found[match], v.position);
            }
        }
    }
}

std::vector<std::string> FolderReader::spellingsOf(const Folder::Match& match) const
{
    std::vector<std::string> spellings;
    const bool plain
        = match.alsoReachedBy.empty() && isAscii(match.name) && names_.typed()[match.position] == match.name;
    if (plain)
        return spellings;
    auto add = [&](std::string_view name) {
        if (name != match.name && std::find(spellings.begin(), spellings.end(), name) == spellings.end())
            spellings.emplace_back(name);
    };
    auto addWithForms = [&](std::string_view name) {
        add(name);
        for (const std::optional<std::string>& form : {composedForm(name), decomposedForm(name)})
            if (form)
                add(*form);
    };
    addWithForms(match.name);
    addWithForms(names_.typed()[match.position]);
    for (std::size_t position : match.alsoReachedBy)
        addWithForms(names_.typed()[position]);
    return spellings;
}

void FolderReader::reachedAlsoBy(Folder::Match& match, std::size_t position)
{
    if (position < match.position)
        std::swap(position, match.position);
    auto& also = match.alsoReachedBy;
    also.insert(std::upper_bound(also.begin(), also.end(), position), position);
}

FolderReader::Found FolderReader::foundOf(const struct stat& st)
{
    return Found{fileIdOf(st), st.st_mode, st.st_nlink, st.st_size, st.st_mtim, st.st_ctim};
}

bool FolderReader::sameItem(const Found& a, const Found& b)
{
    if (a.id == b.id)
        return true;
    return a.id.dev == b.id.dev && a.mode == b.mode && a.links == b.links && a.size == b.size
        && sameTime(a.modified, b.modified) && sameTime(a.changed, b.changed);
}

// Whether the folder, asked for the wanted name at `position` (as typed or in
// another Unicode form), finds the listed item `name`.
bool FolderReader::folderResolvesTo(int fd, std::size_t position, std::string_view name, std::optional<Found>& item)
{
    for (const std::string& asked : names_.lookupNames(position)) {
        const std::optional<Found> found = lookUp(fd, asked);
        if (!found)
            continue;
        if (!item) {
            struct stat st {};
            if (::fstatat(fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return false;
            item = foundOf(st);
        }
        if (sameItem(*found, *item))
            return true;
    }
    return false;
}

// What the folder finds under `asked`, each name asked once per folder.
std::optional<FolderReader::Found> FolderReader::lookUp(int fd, const std::string& asked)
{
    for (const auto& [name, found] : lookups_)
        if (name == asked)
            return found;
    struct stat st {};
    std::optional<Found> found;
    if (::fstatat(fd, asked.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        found = foundOf(st);
    lookups_.emplace_back(asked, found);
    return found;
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
    }
    f.unopened = static_cast<std::uint32_t>(f.subfolders.size());
}

} // namespace orvanta::fs
