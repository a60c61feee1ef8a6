#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanta::fs {

// The Unicode forms of a name whose bytes are valid UTF-8; none for other
// names, which are matched byte for byte only. Names made only of ASCII are
// their own forms (lowercased where case is ignored) without a call to ICU.

// NFC: canonically equivalent names (composed, decomposed) have the same one.
std::optional<std::string> composedForm(std::string_view name);
// NFD.
std::optional<std::string> decomposedForm(std::string_view name);
// NFD of the full case folding of NFD: names equal ignoring case and Unicode
// form have the same one.
std::optional<std::string> caselessForm(std::string_view name);

bool isAscii(std::string_view name);

// Sets up ICU's normalizers and case folding, once, before the threads of a
// walk use them: ICU is not built for ThreadSanitizer, which would take its
// lazy set-up in several threads at once for a race.
void prepareNameForms();

inline unsigned char asciiLower(unsigned char c)
{
    return static_cast<unsigned>(c - 'A') < 26u ? static_cast<unsigned char>(c | 0x20) : c;
}

} // namespace orvanta::fs
