#pragma once

#include "fs/account.h"

#include <QString>
#include <QStringList>

// The copier's account as text that QCOMPARE shows: one "path: Reason" per
// item not copied, in the order they were met; "path: Reason @destination"
// where the destination refused.
inline QStringList problemsOf(const orvanta::fs::Account& account)
{
    QStringList problems;
    for (const orvanta::fs::Problem& p : account.notCopied)
        problems << QString::fromUtf8(p.path.data(), qsizetype(p.path.size())) + ": "
                + orvanta::fs::reasonName(p.reason) + (p.side == orvanta::fs::Side::Destination ? " @destination" : "");
    return problems;
}
