#include "fs/copy/folder_survey.h"

#include "fs/directory.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace orvanta::fs {

namespace {

class Survey {
public:
    Survey(int parentFd, const std::string& name, FolderTrail::Opener opener)
        : opener_(opener), trail_(parentFd, name, true, Side::Source, std::move(opener))
    {
    }

    Outcome start(UniqueFd folder);
    // Goes one step: into the next sub-folder, or up when a folder is done.
    // False once the whole tree is done, or when the way up is lost (failed()).
    bool step();
    const Outcome& failed() const { return failed_; }
    std::vector<std::string> leftOut() { return std::move(leftOut_); }

private:
    void listCurrent();
    EntryType typeOf(std::string_view name, EntryType listed) const;
    UniqueFd open(const std::string& name) const;

    FolderTrail::Opener opener_;
    FolderTrail trail_;
    Listing listing_;
    std::vector<std::vector<std::string>> folders_; // per level, the sub-folders still to look into
    std::vector<std::string> leftOut_;
    Outcome failed_;
};

Outcome Survey::start(UniqueFd folder)
{
    if (Outcome started = trail_.start(std::move(folder)); !started)
        return started;
    listCurrent();
    return {};
}

bool Survey::step()
{
    if (folders_.empty())
        return false;
    std::vector<std::string>& top = folders_.back();
    if (top.empty()) {
        folders_.pop_back();
        if (folders_.empty())
            return true; // the next step ends it
        if (Result<UniqueFd> up = trail_.leave(); !up) {
            failed_ = up.failure();
            return false;
        }
        return true;
    }
    const std::string name = std::move(top.back());
    top.pop_back();
    if (trail_.enter(name, open(name)))
        listCurrent();
    return true;
}

UniqueFd Survey::open(const std::string& name) const
{
    auto plain = [&] { return openPlainFolderAt(trail_.fd(), name); };
    return opener_ ? opener_(plain) : plain();
}

EntryType Survey::typeOf(std::string_view name, EntryType listed) const
{
    if (listed != EntryType::Unknown)
        return listed;
    struct stat st {};
    if (::fstatat(trail_.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryType::Regular; // vanished meanwhile: nothing to tell
    return S_ISREG(st.st_mode) ? EntryType::Regular
        : S_ISDIR(st.st_mode)  ? EntryType::Directory
        : S_ISLNK(st.st_mode)  ? EntryType::Symlink
                               : EntryType::Other;
}

// The items of the current folder: what is left out is told, the
// sub-folders wait for their turn (the last listed first, as the copy takes them).
void Survey::listCurrent()
{
    std::vector<std::string> folders;
    if (listing_.read(trail_.fd())) {
        const std::string below = trail_.pathBelowRoot();
        for (std::size_t i = 0; i < listing_.size(); ++i) {
            const std::string_view name = listing_.name(i);
            const EntryType type = typeOf(name, listing_.type(i));
            if (type == EntryType::Directory)
                folders.emplace_back(name);
            else if (type == EntryType::Other)
                leftOut_.push_back(below.empty() ? std::string(name) : below + '/' + std::string(name));
        }
    }
    folders_.push_back(std::move(folders));
}

} // namespace

Result<std::vector<std::string>> itemsLeftOut(int parentFd, const std::string& name, UniqueFd folder,
                                              const StopFlags& stop, FolderTrail::Opener opener)
{
    Survey survey(parentFd, name, std::move(opener));
    if (Outcome started = survey.start(std::move(folder)); !started)
        return started.failure();
    while (survey.step())
        if (stop.raised())
            return Failure::stopped();
    if (!survey.failed())
        return survey.failed().failure();
    return survey.leftOut();
}

} // namespace orvanta::fs
