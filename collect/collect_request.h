#pragma once

#include <QString>
#include <QStringList>

class JobState;

// The status and refusal texts of a collection.
namespace CollectText {
inline const QString noSource = QStringLiteral("収集もとフォルダを選択して下さい。");
inline const QString noDestination = QStringLiteral("収集先フォルダを選択して下さい。");
inline const QString noNames = QStringLiteral("収集ファイル名を入力して下さい。");
inline const QString searchingSuffix = QStringLiteral("を検索中");
inline const QString stopping = QStringLiteral("停止します。");
inline const QString finished = QStringLiteral("終了しました。");
} // namespace CollectText

// Turns the typed text into the list of names: line breaks (CR LF, LF, CR)
// and commas become tabs, the text is cut at tabs and empty fields are
// dropped. Index 0 of the result is the empty placeholder.
QStringList parseNameList(const QString& text);

// The Collect command up to the start of the timer and the worker: clears the
// stop flag, checks the request and, when it may go ahead, puts the new list
// of names in place and clears the flag again. Returns the refusal text, or
// an empty string when the job may start.
QString prepareCollect(JobState& job, const QString& text);
