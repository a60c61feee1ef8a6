#include "folder_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace FolderCheck {

namespace {

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Why `path` is no folder (links followed), or nothing.
std::string folderProblem(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "does not exist" : std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "is not a folder";
    return {};
}

} // namespace

std::string sourceProblem(const std::string& path)
{
    if (std::string problem = folderProblem(path); !problem.empty())
        return problem;
    const std::unique_ptr<DIR, DirClose> dir(::opendir(path.c_str()));
    if (!dir)
        return std::string("cannot be read: ") + std::strerror(errno);
    errno = 0;
    if (!::readdir(dir.get()) && errno != 0)
        return std::string("cannot be read: ") + std::strerror(errno);
    return {};
}

std::string destinationProblem(const std::string& path)
{
    return folderProblem(path);
}

std::string absolute(const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return path;
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd)
        return path;
    std::string here(cwd.get());
    if (path == ".")
        return here;
    return (here == "/" ? here : here + '/') + (path.rfind("./", 0) == 0 ? path.substr(2) : path);
}

} // namespace FolderCheck
