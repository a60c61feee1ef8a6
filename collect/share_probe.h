#pragma once

#include <chrono>
#include <string>

// Whether the folder at `path` answers its server within `bound`. It is asked
// on a thread of its own, left to finish by itself when the request does not
// return: a share whose server is gone may hold a request for minutes, or
// until the share is unmounted. A folder that answers with an error telling
// of a share gone does not answer; one that is only refused does.
bool answersWithin(const std::string& path, std::chrono::milliseconds bound);
