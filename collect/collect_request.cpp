/*
 * Cuts the typed names into a list and hands it to the job once both folders are set and the text
 * is not empty; a refused request leaves the job's old list in place.
 */
#include "collect_request.h"

#include "job_state.h"

QStringList parseNameList(const QString& text)
{
    QString separated = text;
    separated.replace(QStringLiteral("\r\n"), QStringLiteral("\t"));
    separated.replace(QChar(u'\n'), QChar(u'\t'));
    separated.replace(QChar(u'\r'), QChar(u'\t'));
    separated.replace(QChar(u','), QChar(u'\t'));

    // "a,,b" becomes the three items "", "a" and "b".
    QStringList list{QString()};
    for (const QString& field : separated.split(QChar(u'\t'), Qt::SkipEmptyParts))
        list.append(field);
    return list;
}

QString prepareCollect(JobState& job, const QString& text)
{
    job.gstop = false;
    if (job.sourceFolder().isEmpty())
        return CollectText::noSource;
    if (job.destinationFolder().isEmpty())
        return CollectText::noDestination;
    if (text.isEmpty())
        return CollectText::noNames;
    job.replaceFileList(parseNameList(text));
    job.gstop = false;
    return {};
}
