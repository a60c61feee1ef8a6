#pragma once

#include <string>

// The checks of SOURCE and DESTINATION before a job starts: why the folder
// cannot serve (a few words), or nothing when it can. Writing to the
// destination is not probed: on a share only a real write can tell, and the
// account tells a destination that refuses them.
namespace FolderCheck {

std::string sourceProblem(const std::string& path);
std::string destinationProblem(const std::string& path);

// The path from the root: relative ones are taken from the current folder.
std::string absolute(const std::string& path);

} // namespace FolderCheck
