#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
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
    // is sure, true only says variantsOf() is worth calling. Inline, because
    // it runs for every listed item: most are turned away by their first and
    // last two bytes alone.
    bool mayBeVariant(std::string_view name) const
    {
        if (name.empty() || caseless_.empty())
            return false;
        if (!(static_cast<unsigned char>(name.back()) & 0x80) && !ends_.test(endsKey(name)))
            return false;
        return mayBeVariantAsWhole(name);
    }

    struct Variant {
        std::size_t position; // of the wanted name, in the original list
        bool sameForm;        // canonically equivalent to the item: a match without asking the folder
    };
    // The wanted names that the listed item `name` spells otherwise (equal to
    // it ignoring case and Unicode form, not byte for byte), in list order.
    void variantsOf(std::string_view name, std::vector<Variant>& out) const;
    // The names under which a folder is asked for the wanted name at
    // `position`: as typed, then its other Unicode forms.
    const std::vector<std::string>& lookupNames(std::size_t position) const { return forms_[position].lookups; }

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
    using Positions = std::unordered_map<std::string, std::vector<std::size_t>, Hash, std::equal_to<>>;
    struct Forms {
        std::string composed;
        std::vector<std::string> lookups;
    };

    // Most listed items are no wanted name: their length, or else a bit per
    // cheap key of the length and the bytes at both ends, sorts them out
    // before any hashing.
    static std::size_t quickKey(std::string_view name);
    static std::pair<std::uint64_t, std::uint64_t> endWords(std::string_view name);
    static std::size_t mixedQuickKey(std::uint64_t head, std::uint64_t tail, std::size_t size);
    static std::uint64_t lengthBit(std::size_t length) { return std::uint64_t{1} << (length < 63 ? length : 63); }
    std::optional<std::size_t> findOfWantedLength(std::string_view name) const;

    void addVariants(std::size_t position);
    void addEnds(std::string_view caseless);
    bool mayBeVariantAsWhole(std::string_view name) const;
    static std::size_t asciiBytesKey(std::string_view name, bool& kept);
    static std::size_t lowercaseQuickKey(std::string_view asciiName);

    // A byte at an end of a name as its caseless form has it there: an ASCII
    // byte lowercased; any other may become anything (anyByte).
    static constexpr unsigned anyByte = 0x80;
    static unsigned endByte(char c)
    {
        const auto b = static_cast<unsigned char>(c);
        if (b & 0x80)
            return anyByte;
        return static_cast<unsigned>(b - 'A') < 26u ? b | 0x20u : b;
    }
    static std::size_t endsKey(unsigned first, unsigned beforeLast, unsigned last)
    {
        return static_cast<std::size_t>((first << 16 | beforeLast << 8 | last) * 0x9E3779B1u >> 16);
    }
    // For a name that ends in an ASCII byte; the byte before the last is 0 in
    // a name of one byte.
    static std::size_t endsKey(std::string_view name)
    {
        const unsigned beforeLast = name.size() > 1 ? endByte(name[name.size() - 2]) : 0;
        return endsKey(endByte(name.front()), beforeLast, endByte(name.back()));
    }

    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> positions_;
    std::vector<std::string> ordered_;
    std::vector<std::string> typed_;
    std::uint64_t lengths_ = 0; // a bit for each length of a wanted name (63: longer)
    std::bitset<1 << 16> maybe_;

    // Other spellings: wanted names by their caseless form, and what sorts
    // out listed items before that form is made. A listed item's caseless
    // form keeps its first byte and its last two, lowercased, where they are
    // ASCII; all of it, lowercased, where it is all ASCII; and the order of
    // its ASCII bytes, lowercased, where it holds no character whose caseless
    // form holds ASCII.
    Positions caseless_;
    std::vector<Forms> forms_; // by position in the list; empty for names without other spellings
    std::bitset<1 << 16> ends_;          // endsKey of caseless forms that end in ASCII
    std::uint64_t caselessLengths_ = 0;  // of caseless forms all of ASCII
    std::bitset<1 << 16> caselessQuick_; // their quickKey
    std::bitset<1 << 16> asciiBytes_;    // asciiBytesKey of every caseless form
};

} // namespace orvanta::fs
