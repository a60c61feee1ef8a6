#pragma once

#include <QString>

#include <unistd.h>

#include <cerrno>
#include <cstring>

// Why orvanta-slowfs (ORVANTA_SLOWFS, empty where it was not built) cannot
// mount a share here, or nothing when it can.
inline QString slowfsUnusable()
{
    if (QStringLiteral(ORVANTA_SLOWFS).isEmpty())
        return QStringLiteral("orvanta-slowfs is not built (it needs libfuse3)");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return QStringLiteral("/dev/fuse cannot be used: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}
