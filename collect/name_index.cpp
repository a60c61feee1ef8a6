/*
 * Maps each usable name to its index in the given list, with a bit filter that can reject a lookup
 * before the map is searched.
 */
#include "name_index.h"


namespace orvanta::fs {

NameIndex::NameIndex(const std::vector<std::string>& names)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (!isSingleComponent(name))
            continue;
        // The first of equal names wins and skipped ones still count: a, empty, a, b gives a 0 and
        // b 3.
        if (positions_.try_emplace(name, i).second)
            ordered_.push_back(name);
    }
    for (const std::string& name : ordered_)
        maybe_.set(quickKey(name));
}

// The name must not be empty, as front() and back() need a character.
std::size_t NameIndex::quickKey(std::string_view name)
{
    const auto first = static_cast<unsigned char>(name.front());
    const auto last = static_cast<unsigned char>(name.back());
    return ((name.size() * 0x9E37u) ^ (first * 0x85EBu) ^ (last * 0xC2B3u) ^ (last >> 3)) & 0xFFFFu;
}

bool NameIndex::isSingleComponent(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::size_t> NameIndex::find(std::string_view name) const
{
    // A clear bit proves absence; a set one may be another name's, so the map decides.
    if (name.empty() || !maybe_.test(quickKey(name)))
        return std::nullopt;
    auto it = positions_.find(name);
    if (it == positions_.end())
        return std::nullopt;
    return it->second;
}

} // namespace orvanta::fs
