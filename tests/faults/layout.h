#pragma once

#include "collect_run.h"
#include "fixture_tree.h"

#include <QStringList>

#include <unistd.h>

// Makes the items of `layout` below `base`: "path/" a folder, "path -> target"
// a link ("@" at the start of a target stands for `base`), "path = text" a
// file. Returns the first item it could not make, or an empty string.
inline QString makeLayout(const QString& base, const QStringList& layout)
{
    for (const QString& item : layout) {
        const QString path = base + '/' + item.section(' ', 0, 0);
        bool ok = true;
        if (item.endsWith('/')) {
            ok = fixture::makeDir(path);
        } else if (item.contains(" -> ")) {
            QString target = item.section(" -> ", 1);
            if (target.startsWith('@'))
                target.replace(0, 1, base);
            fixture::makeDir(QFileInfo(path).path());
            ok = ::symlink(fixture::bytes(target).c_str(), fixture::bytes(path).c_str()) == 0;
        } else {
            ok = fixture::writeFile(path, item.section(" = ", 1).toUtf8());
        }
        if (!ok)
            return item;
    }
    return {};
}

// The items below `folder` in the same notation: "path = text", "path/",
// "path -> target", in path order.
inline QStringList describeTree(const QString& folder)
{
    QStringList items;
    const QMap<QByteArray, QByteArray> all = collectrun::snapshot(fixture::bytes(folder).c_str());
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it.key().isEmpty())
            continue;
        const QString path = QString::fromUtf8(it.key());
        if (it.value() == "<folder>")
            items << path + '/';
        else if (it.value().startsWith("-> "))
            items << path + ' ' + QString::fromUtf8(it.value());
        else
            items << path + " = " + QString::fromUtf8(it.value());
    }
    return items;
}
