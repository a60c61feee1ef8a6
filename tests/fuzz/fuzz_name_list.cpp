// libFuzzer target for the typed list of names: the text field's contents
// through parseNameList(), Collect's request and the compiled NameIndex.
#include "collect_request.h"
#include "job_state.h"
#include "fs/name_index.h"

#include <QFile>
#include <QStringEncoder>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition);                               \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

namespace {

bool isSeparator(QChar c)
{
    return c == u'\t' || c == u'\n' || c == u'\r' || c == u',';
}

// The input as the text field would hold it. The first byte chooses how the
// rest is read: as UTF-8, or as raw UTF-16 (lone surrogates, NULs and all).
QString textOf(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return {};
    const char* rest = reinterpret_cast<const char*>(data + 1);
    if (data[0] & 1)
        return QString(reinterpret_cast<const QChar*>(rest), qsizetype((size - 1) / 2));
    return QString::fromUtf8(rest, qsizetype(size - 1));
}

void checkList(const QString& text, const QStringList& list)
{
    CHECK(!list.isEmpty());
    CHECK(list[0].isEmpty()); // the placeholder
    QString joined;
    for (qsizetype i = 1; i < list.size(); ++i) {
        CHECK(!list[i].isEmpty());
        for (QChar c : list[i])
            CHECK(!isSeparator(c));
        joined += list[i];
    }
    // Nothing but the separators is dropped, and nothing is changed.
    QString withoutSeparators = text;
    withoutSeparators.removeIf(isSeparator);
    CHECK(joined == withoutSeparators);
    // The names joined by tabs give the same list again.
    CHECK(parseNameList(list.mid(1).join(u'\t')) == list);
}

void checkIndex(const QStringList& list, const orvanta::fs::NameIndex& index)
{
    std::unordered_map<std::string, std::size_t> first;
    std::vector<std::string> ordered;
    for (qsizetype i = 1; i < list.size(); ++i) {
        // A name no file name can hold (a lone surrogate) is left out whole.
        QStringEncoder encoder(QStringEncoder::System, QStringEncoder::Flag::Stateless);
        const QByteArray bytes = encoder.encode(list[i]);
        if (encoder.hasError())
            continue;
        const std::string name = bytes.toStdString();
        const bool usable = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
            && name.find('\0') == std::string::npos;
        CHECK(orvanta::fs::NameIndex::isSingleComponent(name) == usable);
        if (!usable) {
            CHECK(!index.find(name));
            continue;
        }
        if (first.emplace(name, std::size_t(i - 1)).second)
            ordered.push_back(name);
        CHECK(index.find(name) == first[name]); // the first occurrence, in list order
        CHECK(index.match(name).position == first[name]);
    }
    CHECK(index.names() == ordered);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = textOf(data, size);
    const QStringList list = parseNameList(text);
    checkList(text, list);

    JobState job;
    job.setFolder(0, QStringLiteral("/source"));
    job.setFolder(1, QStringLiteral("/destination"));
    const QString refusal = prepareCollect(job, text);
    CHECK(refusal == (text.isEmpty() ? CollectText::noNames : QString()));
    CHECK(!job.gstop);
    if (!refusal.isEmpty())
        return 0;
    CHECK(job.filelist == list);
    checkIndex(list, *job.names());
    return 0;
}
