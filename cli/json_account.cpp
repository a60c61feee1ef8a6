/*
 * Turns the finished account of a job into one compact JSON object on a single line. make() first
 * indexes the typed spellings by path, then fills the object section by section, and the lists of
 * hits look up their spellings in that index. Names are raw bytes while JSON strings are Unicode,
 * so paths and names go through putBytes(), which escapes what is not valid UTF-8 and marks it
 * with a second key. Nothing is kept between calls, and the account is only read.
 */
#include "json_account.h"

#include "job_report.h"
#include "shown_bytes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdio>
#include <unordered_map>

namespace JsonAccount {

namespace {

using orvanta::fs::Account;
using orvanta::fs::Problem;

// Bytes not valid UTF-8, in a form that keeps every one: each byte outside
// a valid sequence as \xHH, and each backslash doubled.
QString escaped(std::string_view bytes)
{
    // A valid sequence is copied whole and a stray byte becomes four ASCII characters: the bytes
    // 61 FF 62 come out as a\xFFb. Doubling the backslash keeps this reversible, since a name that
    // really holds the characters \xFF comes out as \\xFF.
    std::string text;
    while (!bytes.empty()) {
        const std::size_t length = utf8SequenceLength(bytes);
        if (length == 0) {
            char byte[5];
            // The buffer just fits the backslash, the x, two digits and the closing NUL. The cast
            // matters where char is signed: FF would otherwise widen to a negative int and need
            // eight digits.
            std::snprintf(byte, sizeof byte, "\\x%02X", static_cast<unsigned char>(bytes.front()));
            text += byte;
            bytes.remove_prefix(1);
        } else {
            text += bytes.front() == '\\' ? std::string_view("\\\\") : bytes.substr(0, length);
            bytes.remove_prefix(length);
        }
    }
    return QString::fromStdString(text);
}

// A path or name under `key`: the string itself when it is valid UTF-8;
// else its escaped form, and `key` + "Escaped" true beside it.
void putBytes(QJsonObject& object, const QString& key, const std::string& bytes)
{
    // The check comes first because QString would put U+FFFD in place of invalid bytes, and the
    // name could not be recovered. A valid name keeps its backslashes single, so a reader may undo
    // escapes only when the Escaped key is there.
    if (isValidUtf8(bytes)) {
        object.insert(key, QString::fromStdString(bytes));
        return;
    }
    object.insert(key, escaped(bytes));
    object.insert(key + QStringLiteral("Escaped"), true);
}

// An object and not a bare string, so that the nameEscaped key has a place beside the name.
QJsonObject named(const std::string& name)
{
    QJsonObject object;
    putBytes(object, QStringLiteral("name"), name);
    return object;
}

QJsonArray namesOf(const std::vector<std::string>& names)
{
    QJsonArray array;
    for (const std::string& name : names)
        array.append(named(name));
    return array;
}

// The typed names that reached each item under another spelling, by its path.
using TypedByPath = std::unordered_map<std::string, QJsonArray>;

// Built once per account, so that a hit finds its spellings by a hash lookup and not by a walk
// over the variants. If two variants share a path, the later one replaces the earlier.
TypedByPath typedByPath(const Account& account)
{
    TypedByPath byPath;
    for (const orvanta::fs::Variants& v : account.variants)
        byPath[v.path] = namesOf(v.typed);
    return byPath;
}

// A path without another spelling gives an empty array, so the typed key of a hit holds an array
// in either case.
QJsonArray typedFor(const TypedByPath& typed, const std::string& path)
{
    const auto it = typed.find(path);
    return it == typed.end() ? QJsonArray() : it->second;
}

// The reason goes in twice, as the name from reasonName() and as the text from reasonText(). The
// side key is left out when `withSide` is false, as make() asks for notSearched.
QJsonObject problemObject(const Problem& problem, bool withSide)
{
    QJsonObject object;
    putBytes(object, QStringLiteral("path"), problem.path);
    object.insert(QStringLiteral("reason"), QString::fromLatin1(orvanta::fs::reasonName(problem.reason)));
    if (withSide)
        object.insert(QStringLiteral("side"),
                      problem.side == orvanta::fs::Side::Source ? QStringLiteral("source")
                                                                : QStringLiteral("destination"));
    object.insert(QStringLiteral("message"), JobReport::reasonText(problem.reason, problem.side));
    return object;
}

QJsonArray problems(const std::vector<Problem>& list, bool withSide)
{
    QJsonArray array;
    for (const Problem& problem : list)
        array.append(problemObject(problem, withSide));
    return array;
}

QJsonArray copies(const Account& account, const TypedByPath& typed)
{
    QJsonArray array;
    for (const orvanta::fs::Hit& hit : account.copies) {
        QJsonObject object;
        putBytes(object, QStringLiteral("name"), hit.name);
        putBytes(object, QStringLiteral("from"), hit.from);
        object.insert(QStringLiteral("typed"), typedFor(typed, hit.from));
        array.append(object);
    }
    return array;
}

QJsonArray passedOver(const Account& account, const TypedByPath& typed)
{
    QJsonArray array;
    for (const orvanta::fs::PassedOver& hit : account.passedOver) {
        QJsonObject object;
        putBytes(object, QStringLiteral("from"), hit.from);
        // An empty copiedFrom is what sets heldBefore. The copiedFrom key is then written as null
        // and not left out, so both cases have the same keys.
        const bool heldBefore = hit.copiedFrom.empty();
        object.insert(QStringLiteral("heldBefore"), heldBefore);
        if (heldBefore)
            object.insert(QStringLiteral("copiedFrom"), QJsonValue::Null);
        else
            putBytes(object, QStringLiteral("copiedFrom"), hit.copiedFrom);
        object.insert(QStringLiteral("typed"), typedFor(typed, hit.from));
        array.append(object);
    }
    return array;
}

QJsonArray alreadyThere(const Account& account, const TypedByPath& typed)
{
    QJsonArray array;
    for (const orvanta::fs::Hit& hit : account.foundThere) {
        QJsonObject object;
        putBytes(object, QStringLiteral("name"), hit.name);
        putBytes(object, QStringLiteral("from"), hit.from);
        object.insert(QStringLiteral("typed"), typedFor(typed, hit.from));
        array.append(object);
    }
    return array;
}

// `copied` is the account's own counter; the other numbers are list sizes and so match the arrays
// make() writes. The cast selects one QJsonValue constructor, as std::size_t would be ambiguous
// between them.
QJsonObject counts(const Account& account)
{
    auto count = [](std::size_t n) { return QJsonValue(static_cast<qint64>(n)); };
    return QJsonObject{
        {QStringLiteral("copied"), count(account.copied)},
        {QStringLiteral("alreadyThere"), count(account.foundThere.size())},
        {QStringLiteral("passedOver"), count(account.passedOver.size())},
        {QStringLiteral("namesNotFound"), count(account.namesNotFound.size())},
        {QStringLiteral("unusableNames"), count(account.unusableNames.size())},
        {QStringLiteral("notCopied"), count(account.notCopied.size())},
        {QStringLiteral("notSearched"), count(account.notSearched.size())},
        {QStringLiteral("leftovers"), count(account.leftovers.size())},
    };
}

QJsonValue signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    default:
        return QJsonValue::Null;
    }
}

} // namespace

QByteArray make(const Account& account, const Job& job)
{
    const TypedByPath typed = typedByPath(account);
    // QJsonObject sorts its keys, so the order here does not shape the output.
    // namesMayBeInFoldersNotSearched needs both lists filled: two names not found and no folder
    // left unsearched give false.
    QJsonObject object{
        {QStringLiteral("version"), version},
        {QStringLiteral("dryRun"), account.dryRun},
        {QStringLiteral("searchCutShort"), account.stopped},
        {QStringLiteral("sourceLost"), account.sourceLost},
        {QStringLiteral("destinationLost"), account.destinationLost},
        {QStringLiteral("signal"), signalName(job.signalNumber)},
        {QStringLiteral("exitStatus"), job.exitStatus},
        {QStringLiteral("seconds"), job.seconds},
        {QStringLiteral("complete"), account.allDone()},
        {QStringLiteral("counts"), counts(account)},
        {QStringLiteral("copies"), copies(account, typed)},
        {QStringLiteral("passedOver"), passedOver(account, typed)},
        {QStringLiteral("alreadyThere"), alreadyThere(account, typed)},
        {QStringLiteral("namesNotFound"), namesOf(account.namesNotFound)},
        {QStringLiteral("namesMayBeInFoldersNotSearched"),
         !account.namesNotFound.empty() && !account.notSearched.empty()},
        {QStringLiteral("unusableNames"), namesOf(account.unusableNames)},
        {QStringLiteral("notCopied"), problems(account.notCopied, true)},
        {QStringLiteral("notSearched"), problems(account.notSearched, false)},
        {QStringLiteral("leftovers"), namesOf(account.leftovers)},
    };
    // These two follow the initializer list because putBytes() may have to add a second key.
    putBytes(object, QStringLiteral("source"), job.source);
    putBytes(object, QStringLiteral("destination"), job.destination);
    // The compact form holds no line breaks, and one inside a name is written as an escape, so the
    // break added here is the only one.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace JsonAccount
