#include "folder_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace FolderCheck {

namespace {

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

// One request on a share: the folder opened for listing tells at once
// whether it exists, is a folder and may be read.
std::string sourceProblem(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == ENOENT)
        return "does not exist";
    if (errno == ENOTDIR)
        return "is not a folder";
    return std::string("cannot be read: ") + std::strerror(errno);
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
