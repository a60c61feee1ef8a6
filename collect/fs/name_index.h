#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvanta::fs {

// The wanted names as bytes, ready to be matched against a folder listing in
// constant time per listed item. A name keeps the position of its first
// occurrence in the typed list, so copies follow the list's order. Names that
// are not exactly one path component (empty, ".", "..", holding '/' or NUL)
// are left out: they are absent from every folder.
//
// A listed item may also be another spelling of a wanted name: the same name
// in another Unicode form (always a match) or in another case (a match where
// the folder resolves the wanted name to that item, which the caller asks).
// Only names valid in UTF-8 have other spellings.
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

    // Whether the listed item `name` may spell a wanted name otherwise; false
    // is sure, true only says variantsOf() is worth calling.
    bool mayBeVariant(std::string_view name) const
    {
        return !caseless_.empty() && mayEndAsWanted(name) && mayBeVariantAsWhole(name);
    }

    struct ItemMatch {
        std::optional<std::size_t> position; // of the wanted name listed verbatim
        bool mayBeVariant = false;           // as mayBeVariant() says
    };
    // find() and mayBeVariant() at once, for every item of every listing:
    // most items are turned away by the ASCII bytes they end in, looked at
    // once for both.
    ItemMatch match(std::string_view name) const
    {
        if (!mayEndAsWanted(name))
            return {};
        return {find(name), !caseless_.empty() && mayBeVariantAsWhole(name)};
    }

    struct Variant {
        std::size_t position; // of the wanted name, in the original list
        bool sameForm;        // canonically equivalent to the item: a match without asking the folder
    };
    // The wanted names that the listed item `name` spells otherwise (equal to
    // it ignoring case and Unicode form, not byte for byte), in list order.
    void variantsOf(std::string_view name, std::vector<Variant>& out) const;
    // The names under which a folder is asked for the wanted name at
    // `position`: as typed, then its other Unicode forms. Made when asked:
    // few wanted names are ever spelled otherwise in a folder.
    std::vector<std::string> lookupNames(std::size_t position) const;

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
    // Sorted by the hash of the form, then by position: integers sort fast.
    struct Caseless {
        std::size_t hash;
        std::size_t position;
        std::string form;
        bool operator<(const Caseless& other) const
        {
            return hash != other.hash ? hash < other.hash : position < other.position;
        }
    };

    // Most listed items are no wanted name: their length, or else a bit per
    // cheap key of the length and the bytes at both ends, sorts them out
    // before any hashing.
    static std::size_t quickKey(std::string_view name);
    static std::pair<std::uint64_t, std::uint64_t> endWords(std::string_view name);
    static std::size_t mixedQuickKey(std::uint64_t head, std::uint64_t tail, std::size_t size);
    static std::uint64_t lengthBit(std::size_t length) { return std::uint64_t{1} << (length < 63 ? length : 63); }
    std::optional<std::size_t> findOfWantedLength(std::string_view name) const;

    void addCaseless(std::size_t position);
    void addTails(std::string_view name);
    bool mayBeVariantAsWhole(std::string_view name) const;
    static std::size_t asciiBytesKey(std::string_view name, bool& kept);
    static std::size_t lowercaseQuickKey(std::string_view asciiName);

    // Whether an item ending as `name` does may be a wanted name or spell one
    // otherwise; false is sure. Names that end in a byte that is not ASCII
    // are not sorted out here.
    bool mayEndAsWanted(std::string_view name) const
    {
        unsigned count = 0;
        const std::uint64_t tail = asciiTail(name, count);
        return count == 0 || tails_.test(tailKey(asciiLowered(tail), count));
    }
    // The ASCII bytes a name ends in, at most eight, in the high bytes of a
    // word as they stand in the name (the last byte highest), with their
    // `count`; the other bytes are cleared. A name keeps them, lowercased, at
    // the end of its caseless form: folding and decomposing what comes before
    // them may only add ASCII bytes in front of them.
    static std::uint64_t asciiTail(std::string_view name, unsigned& count)
    {
        constexpr std::uint64_t high = 0x8080808080808080ull;
        std::uint64_t w = high; // bytes before a short name stop the run
        if (name.size() >= 8)
            std::memcpy(&w, name.data() + name.size() - 8, 8);
        else
            std::memcpy(reinterpret_cast<char*>(&w) + 8 - name.size(), name.data(), name.size());
        const std::uint64_t nonAscii = w & high;
        count = nonAscii ? static_cast<unsigned>(__builtin_clzll(nonAscii)) / 8 : 8;
        return count ? w & ~std::uint64_t{0} << (64 - 8 * count) : 0;
    }
    static std::uint64_t asciiLowered(std::uint64_t asciiWord)
    {
        const std::uint64_t upper
            = (asciiWord + 0x3F3F3F3F3F3F3F3Full) & ~(asciiWord + 0x2525252525252525ull) & 0x8080808080808080ull;
        return asciiWord | upper >> 2; // 'A' to 'Z'
    }
    static std::size_t tailKey(std::uint64_t loweredTail, unsigned count)
    {
        std::uint64_t h = (loweredTail ^ count) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h >> 48);
    }

    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> positions_;
    std::vector<std::string> ordered_;
    std::vector<std::string> typed_;
    std::uint64_t lengths_ = 0; // a bit for each length of a wanted name (63: longer)
    std::bitset<1 << 16> maybe_;

    // Other spellings: wanted names by their caseless form, and what sorts
    // out listed items before that form is made. A listed item's caseless
    // form keeps the ASCII bytes it ends in, lowercased; all of it, lowercased,
    // where it is all ASCII; and the order of its ASCII bytes, lowercased,
    // where it holds no character whose caseless form holds ASCII.
    std::vector<Caseless> caseless_; // sorted; none for names without other spellings
    std::bitset<1 << 16>
        tails_; // tailKey of every ASCII ending, up to 8 bytes, of wanted names and their caseless forms
    std::uint64_t caselessLengths_ = 0;  // of caseless forms all of ASCII
    std::bitset<1 << 16> caselessQuick_; // their quickKey
    std::bitset<1 << 16> asciiBytes_;    // asciiBytesKey of every caseless form
};

} // namespace orvanta::fs
