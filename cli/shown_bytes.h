#pragma once

#include <string>
#include <string_view>

// Bytes from the command line or a file, fit to quote in a message on a
// terminal: control characters and bytes that are not UTF-8 appear as \xHH,
// so no message can move the cursor or change the terminal's settings.
std::string shownBytes(std::string_view bytes);

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The length of the valid UTF-8 sequence at the start of `bytes`; 0 when
// it does not start with one.
std::size_t utf8SequenceLength(std::string_view bytes);
