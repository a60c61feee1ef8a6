#pragma once

#include "fs/walk/folder.h"
#include "fs/walk/folder_descriptors.h"

#include <vector>

namespace orvanta::fs {

class CopyAhead;
class NameIndex;

// Reads folders for the walk, one at a time, on one thread: opens the folder
// relative to its parent, reads its listing once, takes its identity from the
// opened folder itself where it will serve again, keeps the listed names it holds and its sub-folders
// in name order. The results go into the Folder; its state is left to the
// caller to publish.
class FolderReader {
public:
    // `ahead`, if given, is offered the folder's hits while the folder is open.
    FolderReader(FolderDescriptors& descriptors, const NameIndex& names, FolderDescriptors::WhenShort whenShort,
                 CopyAhead* ahead = nullptr);

    // Unread: a reader that gives way found no descriptor to spare, and f
    // is as it was before.
    Folder::State read(Folder& f);

private:
    Folder::State list(Folder& f, int fd);
    Folder::State identify(Folder& f, int fd);
    void lookUpIgnoringCase(Folder& f, int fd);
    void keepSubfolders(Folder& f);
    void offerHits(Folder& f, int fd);

    struct Candidate {
        std::size_t offset;
        std::uint32_t length;
        EntryType type;
    };

    FolderDescriptors& descriptors_;
    const NameIndex& names_;
    const FolderDescriptors::WhenShort whenShort_;
    CopyAhead* const ahead_;
    std::vector<char> buffer_;
    std::vector<Candidate> candidates_;
    std::string candidateNames_;
};

} // namespace orvanta::fs
