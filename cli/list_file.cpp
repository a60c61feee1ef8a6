/*
 * Reads a list of names as bytes, decodes it to text and splits that text into names. The steps
 * run in the order read(), decode(), names(), and the first two report failure through `problem`,
 * which has to be checked before the result is used. decode() takes a fast path through Qt for
 * UTF-8 and uses ICU for other encodings and for locating the first invalid byte. The line numbers
 * in its messages are counted in the text decoded before the fault.
 */
#include "list_file.h"

#include "collect_request.h"

#include <unicode/ucnv.h>

#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ListFile {

namespace {

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// ICU by default substitutes a replacement character for invalid input and goes on. The stop
// callback makes it return an error instead, and convert() relies on that to tell whether the
// bytes are valid.
Converter openConverter(const char* name)
{
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name, &status));
    if (U_FAILURE(status))
        return nullptr;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    return U_SUCCESS(status) ? std::move(converter) : nullptr;
}

// The encoding a byte order mark stands for, and its length; none: no mark.
struct Mark {
    const char* encoding = nullptr;
    std::size_t length = 0;
};

// The length is returned so that decode() can cut the mark off; left in, it would become part of
// the first name. Input shorter than a mark simply does not match.
Mark byteOrderMark(std::string_view bytes)
{
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        return {"UTF-8", 3};
    if (bytes.substr(0, 2) == "\xFF\xFE")
        return {"UTF-16LE", 2};
    if (bytes.substr(0, 2) == "\xFE\xFF")
        return {"UTF-16BE", 2};
    return {};
}

// The number of the line the end of `text` stands on, counted from 1.
qsizetype lineAtEnd(const QString& text)
{
    qsizetype line = 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\n' || (text[i] == u'\r' && (i + 1 == text.size() || text[i + 1] != u'\n')))
            ++line;
    }
    return line;
}

std::string lineWords(qsizetype line)
{
    return "line " + std::to_string(line);
}

// The bytes as text in the encoding; on failure, the text before the first
// byte that is not valid in it.
struct Conversion {
    QString text;
    bool valid = false;
};

Conversion convert(std::string_view bytes, const char* encoding)
{
    Conversion result;
    Converter converter = openConverter(encoding);
    if (!converter)
        return result;
    const char* source = bytes.data();
    const char* const sourceEnd = bytes.data() + bytes.size();
    qsizetype done = 0;
    // Starts as an overflow only to enter the loop. For 10 bytes the first round offers 26 units.
    // After a real overflow, `source` and `done` keep their places and the next round goes on from
    // there; `begin` is taken anew because resize() may move the text.
    UErrorCode status = U_BUFFER_OVERFLOW_ERROR;
    while (status == U_BUFFER_OVERFLOW_ERROR) {
        // Common encodings give at most one UTF-16 unit a byte: one round.
        result.text.resize(done + static_cast<qsizetype>(sourceEnd - source) + 16);
        auto* begin = reinterpret_cast<UChar*>(result.text.data());
        UChar* target = begin + done;
        status = U_ZERO_ERROR;
        // The flush argument is true because no input follows, so a sequence cut off at the end is
        // an error as well.
        ucnv_toUnicode(converter.get(), &target, begin + result.text.size(), &source, sourceEnd, nullptr, true,
                       &status);
        done = target - begin;
    }
    // Cuts the spare units off. After an error this leaves the text before the bad byte, from
    // which the line number is counted.
    result.text.resize(done);
    result.valid = U_SUCCESS(status);
    return result;
}

// UTF-8 without ICU's converter, whose set-up would cost the start of every
// run: only a list that is not valid UTF-8 goes through ICU, for its message.
Conversion convertUtf8(std::string_view bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    Conversion result{decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size()))), false};
    // Asked only after the text is made, since the decoder converts when its result becomes a
    // QString. A failed text holds replacement characters, so decode() does not use it.
    result.valid = !decoder.hasError();
    return result;
}

// Only good for a hint, as bytes in another encoding can pass too. The bytes 83 41 pass here but
// are not valid UTF-8.
bool looksLikeCp932(std::string_view bytes)
{
    return convert(bytes, "windows-31j").valid;
}

std::string invalidBytesProblem(std::string_view bytes, const char* encoding, const Conversion& partial, bool chosen)
{
    std::string problem = lineWords(lineAtEnd(partial.text)) + ": not valid " + encoding;
    if (!chosen && looksLikeCp932(bytes))
        problem += " (a Japanese spreadsheet's CSV is CP932: try --encoding cp932)";
    else if (!chosen)
        problem += " (name the list's encoding with --encoding)";
    return problem;
}

// UTF-16 without a mark often ends up here: the letter A as 41 00 is valid UTF-8, but reads as A
// and a NUL.
std::string nulProblem(const QString& text, qsizetype at, bool marked)
{
    std::string problem = lineWords(lineAtEnd(text.left(at))) + ": holds a NUL character: not a text file";
    if (!marked)
        problem += " (a UTF-16 list needs a byte order mark)";
    return problem;
}

} // namespace

Bytes read(const std::string& path)
{
    Bytes bytes;
    const bool standardInput = path == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        bytes.problem = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        bytes.problem = "is a folder, not a list";
    } else {
        char buffer[1 << 16];
        ssize_t n = 0;
        // An interrupted read is tried again; 0 is the end of the input. After any other error
        // `data` keeps what was read so far, with `problem` set.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                bytes.data.append(buffer, static_cast<std::size_t>(n));
        if (n < 0)
            bytes.problem = std::strerror(errno);
    }
    // The standard input was not opened here and stays open.
    if (fd >= 0 && !standardInput)
        ::close(fd);
    return bytes;
}

Text decode(std::string_view bytes, const std::string& encoding)
{
    const Mark mark = byteOrderMark(bytes);
    // True only when `encoding` decides. A mark overrides it, so a list that starts with FF FE is
    // read as UTF-16LE even when cp932 was asked for.
    const bool chosen = !mark.encoding && !encoding.empty();
    const char* name = mark.encoding ? mark.encoding : chosen ? encoding.c_str() : "UTF-8";
    bytes.remove_prefix(mark.length);
    Conversion converted = std::strcmp(name, "UTF-8") == 0 ? convertUtf8(bytes) : Conversion{};
    if (!converted.valid)
        converted = convert(bytes, name); // and where the bytes are not valid, the line of the first bad one
    if (!converted.valid)
        return {{}, invalidBytesProblem(bytes, name, converted, chosen)};
    if (const qsizetype nul = converted.text.indexOf(QChar(u'\0')); nul >= 0)
        return {{}, nulProblem(converted.text, nul, mark.encoding != nullptr)};
    return {std::move(converted.text), {}};
}

bool isKnownEncoding(const std::string& encoding)
{
    return !encoding.empty() && openConverter(encoding.c_str()) != nullptr;
}

std::vector<std::string> names(const QString& text)
{
    const QStringList list = parseNameList(text);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(list.size()));
    for (qsizetype i = 1; i < list.size(); ++i)
        names.push_back(list[i].toStdString());
    return names;
}

} // namespace ListFile
