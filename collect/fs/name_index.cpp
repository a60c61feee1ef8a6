#include "fs/name_index.h"

#include <cstdint>
#include <cstring>

namespace orvanta::fs {

NameIndex::NameIndex(std::vector<std::string> names) : typed_(std::move(names))
{
    for (std::size_t i = 0; i < typed_.size(); ++i) {
        const std::string& name = typed_[i];
        if (!isSingleComponent(name))
            continue;
        if (positions_.try_emplace(name, i).second)
            ordered_.push_back(name);
    }
    for (const std::string& name : ordered_) {
        lengths_ |= lengthBit(name.size());
        maybe_.set(quickKey(name));
    }
}

std::size_t NameIndex::quickKey(std::string_view name)
{
    // Names made alike ("IMG_0001.jpg", "IMG_0002.jpg") differ near one end.
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    if (name.size() >= 8) { // most names: two loads of a fixed size
        std::memcpy(&head, name.data(), 8);
        std::memcpy(&tail, name.data() + name.size() - 8, 8);
    } else {
        std::memcpy(&head, name.data(), name.size());
        tail = head;
    }
    std::uint64_t h = head * 0x9E3779B97F4A7C15ull ^ (tail + name.size()) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    h *= 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h >> 48);
}

bool NameIndex::isSingleComponent(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::size_t> NameIndex::findOfWantedLength(std::string_view name) const
{
    if (!maybe_.test(quickKey(name)))
        return std::nullopt;
    auto it = positions_.find(name);
    if (it == positions_.end())
        return std::nullopt;
    return it->second;
}

} // namespace orvanta::fs
