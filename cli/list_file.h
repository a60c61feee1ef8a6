#pragma once

#include <QString>

#include <string>
#include <string_view>
#include <vector>

// Lists of names read from files: the bytes of a file (or of the standard
// input, "-"), decoded as text, split by the window's own rule.
namespace ListFile {

// The bytes of the list at `path`; "-" reads the standard input. On failure
// `problem` says why, in a few words.
struct Bytes {
    std::string data;
    std::string problem;
};
Bytes read(const std::string& path);

// The list's text. A byte order mark decides the encoding (UTF-8, UTF-16 LE
// or BE); without one, `encoding` does (an ICU converter name), and without
// that, UTF-8. Bytes that are not valid in the encoding, and NUL characters,
// refuse the list: `problem` names the line and says why.
struct Text {
    QString text;
    std::string problem;
};
Text decode(std::string_view bytes, const std::string& encoding);

// Whether ICU knows the encoding's name.
bool isKnownEncoding(const std::string& encoding);

// The names of the text as the window splits a typed text: line breaks
// (CR LF, LF, CR), tabs and ASCII commas separate them, empty ones are
// dropped, spaces and quotes are parts of names. As UTF-8 bytes.
std::vector<std::string> names(const QString& text);

} // namespace ListFile
