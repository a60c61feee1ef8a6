#pragma once

#include "fs/name_index.h"
#include "fs/walk/folder.h"
#include "fs/walk/folder_descriptors.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::fs {

// Reads folders for the walk, one at a time, on one thread: opens the folder
// relative to its parent, reads its listing once, takes its identity from the
// opened folder itself where it will serve again, keeps the items that wanted
// names reach (asking the folder where only case tells them apart) and its
// sub-folders in name order. The results go into the Folder; its state is
// left to the caller to publish.
class FolderReader {
public:
    FolderReader(FolderDescriptors& descriptors, const NameIndex& names, FolderDescriptors::WhenShort whenShort);

    // Who is told of a folder's hits, with the folder still open, once it is read.
    using HitsFound = std::function<void(Folder& f, int fd)>;
    void offerHitsTo(HitsFound hitsFound) { hitsFound_ = std::move(hitsFound); }

    // Unread: a reader that gives way found no descriptor to spare, and f
    // is as it was before.
    Folder::State read(Folder& f);

private:
    Folder::State list(Folder& f, int fd);
    Folder::State identify(Folder& f, int fd);
    void matchOtherSpellings(Folder& f, int fd);
    std::vector<std::string> spellingsOf(const Folder::Match& match) const;
    static void reachedAlsoBy(Folder::Match& match, std::size_t position);
    // What a lookup found. A file system that numbers an item anew for each
    // name it is asked by (FUSE servers without inode numbers of their own)
    // still gives it the same attributes.
    struct Found {
        FileId id;
        mode_t mode = 0;
        nlink_t links = 0;
        off_t size = 0;
        struct timespec modified {};
        struct timespec changed {};
    };
    static Found foundOf(const struct stat& st);
    static bool sameItem(const Found& a, const Found& b);
    bool folderResolvesTo(int fd, std::size_t position, std::string_view name, std::optional<Found>& item);
    std::optional<Found> lookUp(int fd, const std::string& asked);
    void keepSubfolders(Folder& f);

    struct Candidate {
        std::size_t offset;
        std::uint32_t length;
        EntryType type;
    };

    FolderDescriptors& descriptors_;
    const NameIndex& names_;
    const FolderDescriptors::WhenShort whenShort_;
    HitsFound hitsFound_;
    // A listed item that may spell a wanted name otherwise, and its match
    // in the folder's found if a wanted name lists it verbatim.
    struct Spelling {
        std::size_t offset;
        std::uint32_t length;
        EntryType type;
        std::size_t match;
    };
    static constexpr std::size_t noMatch = static_cast<std::size_t>(-1);

    std::vector<char> buffer_;
    std::vector<Candidate> candidates_;
    std::string candidateNames_;
    std::vector<Spelling> spellings_;
    std::string spellingNames_;
    std::vector<std::size_t> verbatim_; // positions of the wanted names listed verbatim, sorted
    std::vector<NameIndex::Variant> variants_;
    std::vector<std::pair<std::string, std::optional<Found>>> lookups_; // names asked of the folder
};

} // namespace orvanta::fs
