#include "fs/name_index.h"

#include "fs/name_forms.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvanta::fs {

NameIndex::NameIndex(std::vector<std::string> names) : typed_(std::move(names))
{
    for (std::size_t i = 0; i < typed_.size(); ++i) {
        const std::string& name = typed_[i];
        if (!isSingleComponent(name))
            continue;
        if (positions_.try_emplace(name, i).second) {
            ordered_.push_back(name);
            addCaseless(i);
        }
    }
    std::sort(caseless_.begin(), caseless_.end());
    for (const std::string& name : ordered_) {
        lengths_ |= lengthBit(name.size());
        maybe_.set(quickKey(name));
        addTails(name);
    }
}

std::size_t NameIndex::quickKey(std::string_view name)
{
    const auto [head, tail] = endWords(name);
    return mixedQuickKey(head, tail, name.size());
}

// Names made alike ("IMG_0001.jpg", "IMG_0002.jpg") differ near one end.
std::pair<std::uint64_t, std::uint64_t> NameIndex::endWords(std::string_view name)
{
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    if (name.size() >= 8) { // most names: two loads of a fixed size
        std::memcpy(&head, name.data(), 8);
        std::memcpy(&tail, name.data() + name.size() - 8, 8);
    } else {
        std::memcpy(&head, name.data(), name.size());
        tail = head;
    }
    return {head, tail};
}

std::size_t NameIndex::mixedQuickKey(std::uint64_t head, std::uint64_t tail, std::size_t size)
{
    std::uint64_t h = head * 0x9E3779B97F4A7C15ull ^ (tail + size) * 0xC2B2AE3D27D4EB4Full;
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

void NameIndex::addCaseless(std::size_t position)
{
    std::optional<std::string> caseless = caselessForm(typed_[position]);
    if (!caseless)
        return;
    addTails(*caseless);
    bool kept = false;
    asciiBytes_.set(asciiBytesKey(*caseless, kept));
    if (isAscii(*caseless)) {
        caselessLengths_ |= lengthBit(caseless->size());
        caselessQuick_.set(quickKey(*caseless));
    }
    const std::size_t hash = Hash{}(*caseless);
    caseless_.push_back(Caseless{hash, position, std::move(*caseless)});
}

std::vector<std::string> NameIndex::lookupNames(std::size_t position) const
{
    const std::string& name = typed_[position];
    std::vector<std::string> names{name};
    for (std::optional<std::string> other : {composedForm(name), decomposedForm(name)})
        if (other && std::find(names.begin(), names.end(), *other) == names.end())
            names.push_back(std::move(*other));
    return names;
}

// A listed item that ends in n ASCII bytes (n up to 8) has a caseless form
// ending in at least as many, the same ones lowercased: each ending of a
// wanted name (and of its caseless form) may be the one an item shows.
void NameIndex::addTails(std::string_view name)
{
    unsigned count = 0;
    const std::uint64_t tail = asciiLowered(asciiTail(name, count));
    for (unsigned n = 1; n <= count; ++n)
        tails_.set(tailKey(tail & ~std::uint64_t{0} << (64 - 8 * n), n));
}

// The ASCII bytes of a name in their order, lowercased, hashed. They stay so
// in its caseless form (`kept`) unless the name holds a character whose
// caseless form holds ASCII (the Latin letters with marks, the Kelvin sign,
// "≠", the "ﬁ" ligatures: all below U+3000 or from U+FB00 on).
std::size_t NameIndex::asciiBytesKey(std::string_view name, bool& kept)
{
    kept = true;
    std::uint32_t h = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            h = (h << 5 | h >> 27) ^ asciiLower(c);
        } else if (c >= 0xC0) { // the first byte of a character
            const bool fromU3000 = c >= 0xE3;
            const bool fromUfb00 = c == 0xEF && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xAC;
            kept = kept && fromU3000 && !fromUfb00;
        }
    }
    return static_cast<std::size_t>(h * 0x9E3779B1u >> 16);
}

// quickKey of the name lowercased, for a name all of ASCII.
std::size_t NameIndex::lowercaseQuickKey(std::string_view asciiName)
{
    const auto [head, tail] = endWords(asciiName);
    return mixedQuickKey(asciiLowered(head), asciiLowered(tail), asciiName.size());
}

bool NameIndex::mayBeVariantAsWhole(std::string_view name) const
{
    if (isAscii(name))
        return (caselessLengths_ & lengthBit(name.size())) && caselessQuick_.test(lowercaseQuickKey(name));
    bool kept = false;
    const std::size_t key = asciiBytesKey(name, kept);
    return !kept || asciiBytes_.test(key);
}

void NameIndex::variantsOf(std::string_view name, std::vector<Variant>& out) const
{
    out.clear();
    const std::optional<std::string> caseless = caselessForm(name);
    if (!caseless)
        return;
    const std::size_t hash = Hash{}(*caseless);
    auto it = std::lower_bound(caseless_.begin(), caseless_.end(), hash,
                               [](const Caseless& c, std::size_t h) { return c.hash < h; });
    std::optional<std::string> composed;
    for (; it != caseless_.end() && it->hash == hash; ++it) {
        const std::string& typed = typed_[it->position];
        if (it->form != *caseless || typed == name)
            continue;
        if (!composed)
            composed = composedForm(name);
        out.push_back(Variant{it->position, composedForm(typed) == composed});
    }
}

} // namespace orvanta::fs
