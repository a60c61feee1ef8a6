#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvanta::fs {

// The wanted names as bytes, ready to be matched against a folder listing in
// constant time per listed item. A name keeps the position of its first
// occurrence in the typed list, so copies follow the list's order. Names that
// are not exactly one path component (empty, ".", "..", holding '/' or NUL)
// are left out: they are absent from every folder.
class NameIndex {
public:
    NameIndex() = default;
    explicit NameIndex(std::vector<std::string> names);

    static bool isSingleComponent(std::string_view name);

    // Position in the original list of the first occurrence of `name`.
    // Inline, because it runs for every item of every listing, and most are
    // turned away by their length alone.
    std::optional<std::size_t> find(std::string_view name) const
    {
        if (!(lengths_ & lengthBit(name.size())))
            return std::nullopt;
        return findOfWantedLength(name);
    }

    // Every name of the list as typed, usable or not, in list order.
    const std::vector<std::string>& typed() const { return typed_; }

    // The distinct usable names in list order.
    const std::vector<std::string>& names() const { return ordered_; }
    std::size_t size() const { return ordered_.size(); }
    bool empty() const { return ordered_.empty(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // Most listed items are no wanted name: their length, or else a bit per
    // cheap key of the length and the bytes at both ends, sorts them out
    // before any hashing.
    static std::size_t quickKey(std::string_view name);
    static std::uint64_t lengthBit(std::size_t length) { return std::uint64_t{1} << (length < 63 ? length : 63); }
    std::optional<std::size_t> findOfWantedLength(std::string_view name) const;

    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> positions_;
    std::vector<std::string> ordered_;
    std::vector<std::string> typed_;
    std::uint64_t lengths_ = 0; // a bit for each length of a wanted name (63: longer)
    std::bitset<1 << 16> maybe_;
};

} // namespace orvanta::fs
