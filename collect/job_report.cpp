#include "job_report.h"

#include "collect_request.h"
#include "fs/debug_log.h"

#include <QStringList>

#include <algorithm>
#include <limits>
#include <map>

// The threshold is info, so debug output is off until the category is enabled for it, and log()
// then writes nothing.
Q_LOGGING_CATEGORY(lcCollect, "orvanta.collect", QtInfoMsg)

namespace JobReport {

namespace {

using orvanta::fs::Account;
using orvanta::fs::Problem;
using orvanta::fs::Reason;
using orvanta::fs::Side;

const QString namesHeading = QStringLiteral("見つからなかった名前");
const QString maybeUnsearched = QStringLiteral("（検索できなかったフォルダの中にあるかもしれません）");
const QString unusableHeading = QStringLiteral("ファイル名に使えない名前");
const QString refusedHeading = QStringLiteral("収集先フォルダに書き込めなかった項目");
const QString notCopiedHeading = QStringLiteral("コピーできなかった項目");
const QString notSearchedHeading = QStringLiteral("検索できなかったフォルダ");
const QString copiedHeading = QStringLiteral("コピーした項目");
const QString toCopyHeading = QStringLiteral("コピーする項目"); // a dry run's
const QString leftoversHeading = QStringLiteral("中断した収集が残した一時ファイル（収集の実行時に削除されます）");
const QString passedOverHeading = QStringLiteral("同じ名前のため見送った項目");
const QString alreadyThereHeading = QStringLiteral("既にあった名前");
const QString heldBefore = QStringLiteral("収集先に既にあった名前");
const QString sourceFolder = QStringLiteral("収集もとフォルダ");
const QString cannotWrite = QStringLiteral("収集先フォルダに書き込めない");
const QString colon = QStringLiteral("：");
const QString dryRunNote = QStringLiteral("試しに調べただけで、何も書き込んでいません。");

// A name or path as bytes, readable on one line: bytes that are not UTF-8
// become replacement characters, control characters their visible symbols.
QString readable(const std::string& bytes)
{
    QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    for (QChar& c : text) {
        // The visible symbols lie in the order of the control codes: a line feed, 0x0a, becomes
        // 0x240a. Delete has its symbol apart from them, at 0x2421.
        if (c.unicode() < 0x20)
            c = QChar(0x2400 + c.unicode());
        else if (c.unicode() == 0x7f)
            c = QChar(0x2421);
    }
    return text;
}

// A name as typed, quoted so that spaces at its ends can be seen.
QString quotedName(const std::string& name)
{
    return QStringLiteral("「") + readable(name) + QStringLiteral("」");
}

QString inParentheses(const QString& text)
{
    return QStringLiteral("（") + text + QStringLiteral("）");
}

// The words for a reason, whichever side it is on.
QString reasonWords(Reason reason)
{
    switch (reason) {
    case Reason::NoSpace:
        return QStringLiteral("空き容量が足りない");
    case Reason::NoPermission:
        return QStringLiteral("アクセス権がない");
    case Reason::ReadOnly:
        return QStringLiteral("読み取り専用");
    case Reason::Unreadable:
        return QStringLiteral("読み取れない");
    case Reason::Vanished:
        return QStringLiteral("途中で見つからなくなった");
    case Reason::DestinationGone:
        return QStringLiteral("収集先フォルダがないか、フォルダではない");
    case Reason::SourceGone:
        return QStringLiteral("収集もとフォルダがないか、読み取れない");
    case Reason::Stopped:
        return QStringLiteral("停止したため中断");
    case Reason::Changed:
        return QStringLiteral("コピー中に変更されました");
    case Reason::HoldsDestination:
        return QStringLiteral("収集先フォルダを含むフォルダ");
    case Reason::NotFileOrFolder:
        return QStringLiteral("通常のファイルでもフォルダでもない");
    case Reason::DanglingLink:
        return QStringLiteral("リンク先がない");
    }
    return QStringLiteral("不明な理由");
}

// An item or folder below the source folder with its reason; the source
// folder itself is called so, unless the reason names it already.
QString problemLine(const Problem& problem)
{
    if (problem.path.empty() && problem.reason == Reason::SourceGone)
        return reasonText(problem.reason);
    const QString where = problem.path.empty() ? sourceFolder : readable(problem.path);
    return where + inParentheses(reasonText(problem.reason, problem.side));
}

QString countLine(const QString& heading, std::uint64_t count, const QString& note = {})
{
    return heading + colon + QString::number(count) + QStringLiteral(" 件") + note;
}

QString copiesHeading(const Account& account)
{
    return account.dryRun ? toCopyHeading : copiedHeading;
}

QString namesNote(const Account& account)
{
    // A missing name may lie in a folder that could not be searched, so the note is added as soon
    // as there is one such folder.
    return account.notSearched.empty() ? QString() : maybeUnsearched;
}

// The items not copied. When every failure on the destination's side had
// the same cause, those items are set apart: the destination refused the
// job's writes, which is told once, and they are listed in the details only.
struct NotCopied {
    std::optional<Reason> refusedFor; // the one cause, when there is one
    std::vector<Problem> refused;
    std::vector<Problem> others;
};

std::optional<Reason> soleDestinationCause(const Account& account)
{
    std::optional<Reason> cause;
    for (const Problem& problem : account.notCopied) {
        if (problem.side != Side::Destination)
            continue;
        if (cause && *cause != problem.reason)
            return std::nullopt;
        cause = problem.reason;
    }
    return cause;
}

NotCopied notCopiedOf(const Account& account)
{
    NotCopied split{soleDestinationCause(account), {}, {}};
    for (const Problem& problem : account.notCopied) {
        const bool refused = split.refusedFor && problem.side == Side::Destination;
        (refused ? split.refused : split.others).push_back(problem);
    }
    return split;
}

// The destination refusing the job's writes for one cause, with the number
// of items it refused.
QString refusedLine(Reason cause, std::size_t count)
{
    if (cause == Reason::DestinationGone)
        return countLine(QStringLiteral("収集先フォルダがなくなったか、フォルダではなくなりました"), count);
    const QString refused = QStringLiteral("収集先フォルダに書き込めませんでした");
    return countLine(cause == Reason::Unreadable ? refused : refused + inParentheses(reasonWords(cause)), count);
}

// The typed names that reached each item under another spelling, by the item's path.
using VariantsByPath = std::map<std::string, QString>;

VariantsByPath variantsByPath(const Account& account)
{
    VariantsByPath byPath;
    for (const orvanta::fs::Variants& v : account.variants) {
        QStringList typed;
        for (const std::string& name : v.typed)
            typed.append(quotedName(name));
        // For an item a.txt reached by typing A.TXT this gives （入力した名前：「A.TXT」）. A second entry
        // for the same path would replace the first, not add to it.
        byPath[v.path] = inParentheses(QStringLiteral("入力した名前") + colon + typed.join(QStringLiteral("、")));
    }
    return byPath;
}

// The items in groups, each group under its heading.
struct Group {
    QString heading;
    QStringList lines;
};

template <typename Items, typename Line>
void addGroup(QList<Group>& groups, const QString& heading, const Items& items, Line line)
{
    // No group is made for an empty list, so a heading never stands without items.
    if (items.empty())
        return;
    Group group{heading, {}};
    for (const auto& item : items)
        group.lines.append(line(item));
    groups.append(group);
}

// What the job could not do, item by item: the items the destination
// refused for one cause under a heading of their own, before the other
// items not copied.
QList<Group> failureGroups(const Account& account, const std::vector<Problem>& refused,
                           const std::vector<Problem>& notCopied)
{
    QList<Group> groups;
    addGroup(groups, namesHeading + namesNote(account), account.namesNotFound, quotedName);
    addGroup(groups, unusableHeading, account.unusableNames, quotedName);
    addGroup(groups, refusedHeading, refused, problemLine);
    addGroup(groups, notCopiedHeading, notCopied, problemLine);
    addGroup(groups, notSearchedHeading, account.notSearched, problemLine);
    return groups;
}

// Where every copy came from, the hits passed over, and the names the
// destination held already: paths below the source folder.
QList<Group> hitGroups(const Account& account)
{
    const VariantsByPath variants = variantsByPath(account);
    auto withVariants = [&variants](const std::string& path) {
        const auto it = variants.find(path);
        return readable(path) + (it == variants.end() ? QString() : it->second);
    };
    QList<Group> groups;
    addGroup(groups, copiesHeading(account), account.copies,
             [&](const orvanta::fs::Hit& hit) { return withVariants(hit.from); });
    addGroup(groups, passedOverHeading, account.passedOver, [&](const orvanta::fs::PassedOver& hit) {
        const QString why
            = hit.copiedFrom.empty() ? heldBefore : QStringLiteral("コピーしたのは ") + readable(hit.copiedFrom);
        return withVariants(hit.from) + inParentheses(why);
    });
    addGroup(groups, alreadyThereHeading, account.foundThere,
             [&](const orvanta::fs::Hit& hit) { return withVariants(hit.from); });
    addGroup(groups, leftoversHeading, account.leftovers, readable);
    return groups;
}

// The groups as text, a blank line between them, with at most `limit`
// items and then the number of the rest.
QString listOf(const QList<Group>& groups, qsizetype limit)
{
    QStringList sections;
    qsizetype shown = 0;
    qsizetype rest = 0;
    for (const Group& group : groups) {
        // With a limit of 10 and groups of 8, 5 and 3 items, the first is shown whole, the second
        // has room for 2, and the third for none; rest ends at 3 + 3 = 6.
        const qsizetype room = std::max<qsizetype>(0, limit - shown);
        const qsizetype taken = std::min(room, group.lines.size());
        rest += group.lines.size() - taken;
        // A group without room loses its heading too, but its items are already counted in rest.
        if (taken == 0)
            continue;
        sections.append(group.heading + colon + u'\n' + group.lines.mid(0, taken).join(u'\n'));
        shown += taken;
    }
    if (rest > 0)
        sections.append(QStringLiteral("ほか ") + QString::number(rest) + QStringLiteral(" 件"));
    return sections.join(QStringLiteral("\n\n"));
}

// The parts that are not empty, a blank line between them.
QString paragraphs(QStringList parts)
{
    parts.removeAll(QString());
    return parts.join(QStringLiteral("\n\n"));
}

bool somethingFailed(const Account& account)
{
    // Names not found or unusable do not count as failures here, so by themselves they raise no
    // warning.
    return !account.notCopied.empty() || !account.notSearched.empty();
}

// What happened, one line for each kind of thing left undone.
QStringList outcomeLines(const Account& account, const NotCopied& notCopied)
{
    QStringList lines;
    if (account.sourceLost)
        lines.append(QStringLiteral("収集もとフォルダに届かなくなりました。"));
    if (account.destinationLost)
        lines.append(QStringLiteral("収集先フォルダに書き込めなくなりました。"));
    if (notCopied.refusedFor && !(account.destinationLost && *notCopied.refusedFor == Reason::DestinationGone))
        lines.append(refusedLine(*notCopied.refusedFor, notCopied.refused.size()));
    if (!notCopied.others.empty())
        lines.append(QStringLiteral("コピーできなかった項目があります。"));
    if (!account.notSearched.empty())
        lines.append(QStringLiteral("検索できなかったフォルダがあります。"));
    if (!account.namesNotFound.empty())
        lines.append(
            account.notSearched.empty()
                ? QStringLiteral("どこにも見つからなかった名前があります。")
                : QStringLiteral("見つからなかった名前は、検索できなかったフォルダの中にあるかもしれません。"));
    if (!account.unusableNames.empty())
        lines.append(QStringLiteral("ファイル名に使えない名前があります。"));
    if (lines.isEmpty())
        lines.append(CollectText::finished);
    if (account.stopped)
        lines.append(QStringLiteral("停止したため、検索は途中で終わりました。"));
    if (account.dryRun)
        lines.append(dryRunNote);
    return lines;
}

// How many items each section of the details holds.
QStringList countLines(const Account& account, const NotCopied& notCopied)
{
    QStringList lines;
    if (!account.namesNotFound.empty())
        lines.append(countLine(namesHeading, account.namesNotFound.size(), namesNote(account)));
    if (!account.unusableNames.empty())
        lines.append(countLine(unusableHeading, account.unusableNames.size()));
    if (!notCopied.others.empty())
        lines.append(countLine(notCopiedHeading, notCopied.others.size()));
    if (!account.notSearched.empty())
        lines.append(countLine(notSearchedHeading, account.notSearched.size()));
    lines.append(countLine(copiesHeading(account), account.copied));
    if (!account.passedOver.empty())
        lines.append(countLine(passedOverHeading, account.passedOver.size()));
    if (!account.foundThere.empty())
        lines.append(countLine(alreadyThereHeading, account.foundThere.size()));
    if (!account.leftovers.empty())
        lines.append(countLine(leftoversHeading, account.leftovers.size()));
    return lines;
}

QString summaryOf(const Account& account, const NotCopied& notCopied)
{
    return paragraphs({outcomeLines(account, notCopied).join(u'\n'), countLines(account, notCopied).join(u'\n')});
}

// Every item of the account: what failed first, then where each hit went.
QString detailsOf(const Account& account, const NotCopied& notCopied)
{
    return listOf(failureGroups(account, notCopied.refused, notCopied.others) + hitGroups(account),
                  std::numeric_limits<qsizetype>::max());
}

} // namespace

QString reasonText(Reason reason, Side side)
{
    if (side == Side::Source || reason == Reason::DestinationGone)
        return reasonWords(reason);
    if (reason == Reason::Unreadable)
        return cannotWrite;
    return cannotWrite + colon + reasonWords(reason);
}

std::optional<Text> describe(const Account& account)
{
    if (account.allDone())
        return std::nullopt;
    const NotCopied notCopied = notCopiedOf(account);
    Text text;
    // A share that went away is told once; what it took with it, item by
    // item, only in the details.
    const bool shareLost = account.sourceLost || account.destinationLost;
    text.text = paragraphs({summaryOf(account, notCopied),
                            shareLost ? QString() : listOf(failureGroups(account, {}, notCopied.others), shownItems)});
    text.details = detailsOf(account, notCopied);
    text.account = accountText(account);
    text.warning = somethingFailed(account);
    return text;
}

QString accountText(const Account& account)
{
    const NotCopied notCopied = notCopiedOf(account);
    return paragraphs({summaryOf(account, notCopied), detailsOf(account, notCopied)});
}

QString summaryLine(const Account& account)
{
    QStringList counts{countLine(copiesHeading(account), account.copied)};
    if (!account.foundThere.empty())
        counts.append(countLine(alreadyThereHeading, account.foundThere.size()));
    if (!account.passedOver.empty())
        counts.append(countLine(passedOverHeading, account.passedOver.size()));
    QString line = CollectText::finished + inParentheses(counts.join(QStringLiteral("、")));
    if (account.stopped)
        line += QStringLiteral("停止したため、検索は途中で終わりました。");
    if (account.dryRun)
        line += dryRunNote;
    return line;
}

void log(const Account& account)
{
    if (!lcCollect().isDebugEnabled())
        return;
    for (const QString& line : accountText(account).split(u'\n', Qt::SkipEmptyParts))
        qCDebug(lcCollect).noquote() << line;
}

void logFileSystemNotes()
{
    orvanta::fs::setDebugSink([](std::string_view line) {
        // Asked again for each line, so debug output switched on or off later takes effect without
        // setting the sink anew.
        if (lcCollect().isDebugEnabled())
            qCDebug(lcCollect).noquote() << QString::fromUtf8(line.data(), qsizetype(line.size()));
    });
}

} // namespace JobReport
