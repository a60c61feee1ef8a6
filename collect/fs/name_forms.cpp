/*
 * Turns names into forms whose bytes can be compared, so that spellings differing in composition
 * or case come out equal. Each form function tries isAscii first and answers such names without
 * ICU; the others must pass isValidUtf8 before ICU sees them. An empty optional stands for
 * malformed bytes as well as for an ICU failure, so callers cannot tell the two apart.
 */
#include "fs/name_forms.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace orvanta::fs {

namespace {

bool isValidUtf8(std::string_view name)
{
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT moves i past the sequence it reads and gives a negative value for a malformed or
        // cut-off one, so a lone C3 at the end is refused.
        if (c < 0)
            return false;
    }
    return true;
}

std::optional<std::string> normalized(std::string_view name, const icu::Normalizer2* (*instance)(UErrorCode&))
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* form = instance(status);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(name.size()));
    // When the instance could not be had, form must not be used; the same status then gives
    // nullopt below.
    if (U_SUCCESS(status))
        form->normalizeUTF8(0, icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())), sink, nullptr,
                            status);
    if (U_FAILURE(status))
        return std::nullopt;
    return out;
}

const icu::Normalizer2* nfc(UErrorCode& status)
{
    return icu::Normalizer2::getNFCInstance(status);
}

const icu::Normalizer2* nfd(UErrorCode& status)
{
    return icu::Normalizer2::getNFDInstance(status);
}

std::optional<std::string> folded(std::string_view name)
{
    UErrorCode status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(name.size()));
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())),
                           sink, nullptr, status);
    if (U_FAILURE(status))
        return std::nullopt;
    return out;
}

} // namespace

bool isAscii(std::string_view name)
{
    std::size_t i = 0;
    // An 11-byte name is tested as one word, then bytes 8 to 10 singly; memcpy allows any
    // alignment.
    for (; i + 8 <= name.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, name.data() + i, 8);
        if (word & 0x8080808080808080ull)
            return false;
    }
    for (; i < name.size(); ++i)
        if (static_cast<unsigned char>(name[i]) & 0x80)
            return false;
    return true;
}

namespace {

std::optional<std::string> canonicalForm(std::string_view name, const icu::Normalizer2* (*instance)(UErrorCode&))
{
    if (isAscii(name))
        return std::string(name);
    if (!isValidUtf8(name))
        return std::nullopt;
    return normalized(name, instance);
}

} // namespace

std::optional<std::string> composedForm(std::string_view name)
{
    return canonicalForm(name, nfc);
}

std::optional<std::string> decomposedForm(std::string_view name)
{
    return canonicalForm(name, nfd);
}

std::optional<std::string> caselessForm(std::string_view name)
{
    if (isAscii(name)) {
        std::string lower(name);
        for (char& c : lower)
            c = static_cast<char>(asciiLower(static_cast<unsigned char>(c)));
        return lower;
    }
    if (!isValidUtf8(name))
        return std::nullopt;
    // C3 89 decomposes to 45 CC 81, which folds to 65 CC 81. Folding need not leave text
    // decomposed, hence the second NFD. A failed step leaves form empty and skips the rest.
    std::optional<std::string> form = normalized(name, nfd);
    if (form)
        form = folded(*form);
    if (form)
        form = normalized(*form, nfd);
    return form;
}

void prepareNameForms()
{
    // Both names have to be non-ASCII, since an ASCII one returns before ICU is reached.
    static_cast<void>(caselessForm("\xc3\x89")); // NFD and case folding
    static_cast<void>(composedForm("\xc3\xa9"));
}

} // namespace orvanta::fs
