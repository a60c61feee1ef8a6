#include "name_index.h"

#include <algorithm>

namespace orvanta::fs {

NameIndex::NameIndex(const std::vector<std::string>& names)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (!isSingleComponent(name))
            continue;
        if (positions_.try_emplace(name, i).second)
            ordered_.push_back(name);
    }
    for (const std::string& name : ordered_) {
        minLength_ = minLength_ == 0 ? name.size() : std::min(minLength_, name.size());
        maxLength_ = std::max(maxLength_, name.size());
    }
}

bool NameIndex::isSingleComponent(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::size_t> NameIndex::find(std::string_view name) const
{
    if (name.size() < minLength_ || name.size() > maxLength_)
        return std::nullopt;
    auto it = positions_.find(name);
    if (it == positions_.end())
        return std::nullopt;
    return it->second;
}

} // namespace orvanta::fs
