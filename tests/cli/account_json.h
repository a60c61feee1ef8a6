#pragma once

#include "cli_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

// orvanta-collect's account as JSON, and its check against the documented schema.
namespace cli {

inline QJsonObject account(const Result& result)
{
    return QJsonDocument::fromJson(result.out).object();
}

// What cli/account.schema.json finds wrong with the output (each object on
// its line); empty when it holds.
inline QByteArray schemaProblems(const QByteArray& out)
{
    QProcess check;
    check.start(QStringLiteral("python3"),
                {QStringLiteral(ORVANTA_CLI_TESTS "/check_account.py"), QStringLiteral(ORVANTA_CLI_SCHEMA)});
    check.waitForStarted(-1);
    check.write(out);
    check.closeWriteChannel();
    check.waitForFinished(-1);
    const QByteArray told = check.readAllStandardOutput() + check.readAllStandardError();
    if (check.exitStatus() != QProcess::NormalExit || check.exitCode() != 0)
        return told.isEmpty() ? QByteArray("the schema check failed") : told;
    return {};
}

// A path or name of the account as its bytes, its escaped form undone.
inline QByteArray bytesOf(const QJsonObject& object, const QString& key)
{
    const QByteArray text = object[key].toString().toUtf8();
    if (!object[key + QStringLiteral("Escaped")].toBool())
        return text;
    QByteArray bytes;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bytes += char(text.mid(i + 2, 2).toInt(nullptr, 16));
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

} // namespace cli
