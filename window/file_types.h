#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// A kind of file-system item that can be dragged onto the window, described
// the way the Mac describes file types.
struct FileType {
    QString name;
    QStringList extensions;
    QString macType;
    QString macCreator;
    QString mimeType;
    bool imported = true; // used here, declared by the system
    QStringList conformsTo;
};

// The kinds of dragged item that the folder labels take: folders, whole
// volumes, and items of any kind. In Qt all three arrive as local file URLs.
class FileTypes1 {
public:
    static const FileType& SpecialFolder();
    static const FileType& SpecialDisk();
    static const FileType& SpecialAny();

    // All members, in the order above.
    static const QList<FileType>& all();
};
