#include "job_report.h"

#include "collect_request.h"

#include <QStringList>

#include <algorithm>
#include <limits>

Q_LOGGING_CATEGORY(lcCollect, "orvanta.collect", QtInfoMsg)

namespace JobReport {

namespace {

using orvanta::fs::Account;
using orvanta::fs::Problem;
using orvanta::fs::Reason;

const QString namesHeading = QStringLiteral("見つからなかった名前");
const QString notCopiedHeading = QStringLiteral("コピーできなかった項目");
const QString notSearchedHeading = QStringLiteral("検索できなかったフォルダ");
const QString copiedHeading = QStringLiteral("コピーした項目");
const QString alreadyThereHeading = QStringLiteral("既にあった項目");
const QString sourceFolder = QStringLiteral("収集もとフォルダ");

// A name or path as bytes, readable on one line: bytes that are not UTF-8
// become replacement characters, control characters their visible symbols.
QString readable(const std::string& bytes)
{
    QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    for (QChar& c : text) {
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

// An item or folder below the source folder with its reason; the source
// folder itself is called so, unless the reason names it already.
QString problemLine(const Problem& problem)
{
    if (problem.path.empty() && problem.reason == Reason::SourceGone)
        return reasonText(problem.reason);
    const QString where = problem.path.empty() ? sourceFolder : readable(problem.path);
    return where + QStringLiteral("（") + reasonText(problem.reason) + QStringLiteral("）");
}

QString countLine(const QString& heading, std::uint64_t count)
{
    return heading + QStringLiteral(": ") + QString::number(count) + QStringLiteral(" 件");
}

// The items in groups, each group under its heading.
struct Group {
    QString heading;
    QStringList lines;
};

QList<Group> groupsOf(const Account& account)
{
    QList<Group> groups;
    auto add = [&groups](const QString& heading, const auto& items, auto line) {
        if (items.empty())
            return;
        Group group{heading, {}};
        for (const auto& item : items)
            group.lines.append(line(item));
        groups.append(group);
    };
    add(namesHeading, account.namesNotFound, quotedName);
    add(notCopiedHeading, account.notCopied, problemLine);
    add(notSearchedHeading, account.notSearched, problemLine);
    return groups;
}

// The groups as text, with at most `limit` items and then the number of the rest.
QString listOf(const QList<Group>& groups, qsizetype limit)
{
    QStringList lines;
    qsizetype shown = 0;
    qsizetype rest = 0;
    for (const Group& group : groups) {
        const qsizetype room = std::max<qsizetype>(0, limit - shown);
        const qsizetype taken = std::min(room, group.lines.size());
        rest += group.lines.size() - taken;
        if (taken == 0)
            continue;
        lines.append(group.heading + QStringLiteral(":"));
        lines.append(group.lines.mid(0, taken));
        shown += taken;
    }
    if (rest > 0)
        lines.append(QStringLiteral("ほか ") + QString::number(rest) + QStringLiteral(" 件"));
    return lines.join(u'\n');
}

bool somethingFailed(const Account& account)
{
    return !account.notCopied.empty() || !account.notSearched.empty();
}

QString summaryOf(const Account& account)
{
    QStringList lines;
    if (somethingFailed(account))
        lines.append(QStringLiteral("収集できなかったものがあります。"));
    else if (!account.namesNotFound.empty())
        lines.append(QStringLiteral("どこにも見つからなかった名前があります。"));
    if (account.stopped)
        lines.append(QStringLiteral("停止したため、検索は途中で終わりました。"));
    lines.append(QString());
    if (!account.namesNotFound.empty())
        lines.append(countLine(namesHeading, account.namesNotFound.size()));
    if (!account.notCopied.empty())
        lines.append(countLine(notCopiedHeading, account.notCopied.size()));
    if (!account.notSearched.empty())
        lines.append(countLine(notSearchedHeading, account.notSearched.size()));
    lines.append(countLine(copiedHeading, account.copied));
    if (account.alreadyThere > 0)
        lines.append(countLine(alreadyThereHeading, account.alreadyThere));
    return lines.join(u'\n');
}

} // namespace

QString reasonText(Reason reason)
{
    switch (reason) {
    case Reason::NoSpace:
        return QStringLiteral("空き容量が足りない");
    case Reason::NoPermission:
        return QStringLiteral("アクセス権がない");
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
    }
    return QStringLiteral("不明な理由");
}

std::optional<Text> describe(const Account& account)
{
    if (account.allDone())
        return std::nullopt;
    const QList<Group> groups = groupsOf(account);
    Text text;
    text.text = summaryOf(account) + QStringLiteral("\n\n") + listOf(groups, shownItems);
    text.details = listOf(groups, std::numeric_limits<qsizetype>::max());
    text.warning = somethingFailed(account);
    return text;
}

void log(const Account& account)
{
    if (!lcCollect().isDebugEnabled())
        return;
    if (account.allDone()) {
        qCDebug(lcCollect).noquote() << CollectText::finished << countLine(copiedHeading, account.copied) << "/"
                                     << countLine(alreadyThereHeading, account.alreadyThere);
        return;
    }
    const QString all = summaryOf(account) + u'\n' + listOf(groupsOf(account), std::numeric_limits<qsizetype>::max());
    for (const QString& line : all.split(u'\n', Qt::SkipEmptyParts))
        qCDebug(lcCollect).noquote() << line;
}

} // namespace JobReport
