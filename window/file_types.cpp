/*
 * Builds one fixed table of Mac type and creator codes on first use; the named accessors hand out
 * references into it by position.
 */
#include "file_types.h"

namespace {

FileType macType(const QString& name, const QString& type, const QString& creator)
{
    FileType t;
    t.name = name;
    t.macType = type;
    t.macCreator = creator;
    return t;
}

} // namespace

const FileType& FileTypes1::SpecialFolder()
{
    return all().at(0);
}

const FileType& FileTypes1::SpecialDisk()
{
    return all().at(1);
}

const FileType& FileTypes1::SpecialAny()
{
    return all().at(2);
}

const QList<FileType>& FileTypes1::all()
{
    // The order is fixed: the accessors above read entries 0, 1 and 2 by index.
    static const QList<FileType> types{
        macType(QStringLiteral("special/folder"), QStringLiteral("fold"), QStringLiteral("MACS")),
        macType(QStringLiteral("special/disk"), QStringLiteral("disk"), QStringLiteral("MACS")),
        macType(QStringLiteral("special/any"), QStringLiteral("????"), QStringLiteral("????")),
    };
    return types;
}
