#pragma once

#include "fs/account.h"

#include <QLoggingCategory>
#include <QString>

#include <optional>

// The account of a job (what it could not do) told to the user in one
// message box, and to the orvanta.collect logging category.
Q_DECLARE_LOGGING_CATEGORY(lcCollect)

namespace JobReport {

// At most this many items are listed in the box itself; the rest are counted.
inline constexpr int shownItems = 20;

// The parts of the end-of-job box.
struct Text {
    // What happened, one line per outcome, and the counts, then the items:
    // at most shownItems of them, then "ほか N 件" for the rest. Plain text.
    QString text;
    QString details;      // every item, plain text
    QString account;      // the whole account, as accountText() makes it: what Copy takes
    bool warning = false; // something could not be copied or searched
};

// The box for a job's account, or nothing when everything asked for was
// found and copied (items already in the destination are no failure, and a
// Stop with nothing else to tell needs no box).
std::optional<Text> describe(const orvanta::fs::Account& account);

// The whole account as plain text, complete on its own: what happened and
// the counts, then every section in full, each once. The box copies it, the
// log writes it.
QString accountText(const orvanta::fs::Account& account);

// What a job that needs no box did, on one line: the finished text and the
// counts of the copies, the names already there and the hits passed over.
QString summaryLine(const orvanta::fs::Account& account);

// Why an item could not be copied or a folder searched, in a few words; on
// the destination's side, the words say so.
QString reasonText(orvanta::fs::Reason reason, orvanta::fs::Side side = orvanta::fs::Side::Source);

// Writes the whole account to lcCollect at debug level.
void log(const orvanta::fs::Account& account);

// Sends what the file-system layer tells a developer (what a clean-up left
// in place, and why) to lcCollect at debug level.
void logFileSystemNotes();

} // namespace JobReport
