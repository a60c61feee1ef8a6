#pragma once

#include <QByteArray>
#include <QString>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

// A tmpfs mounted over an empty folder for the life of the object, with the
// given options (for instance "size=1m" or "nr_inodes=8").
class SmallVolume {
public:
    SmallVolume(const QByteArray& folder, const QByteArray& options) : folder_(folder)
    {
        if (::mount("tmpfs", folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0)
            mounted_ = true;
        else
            error_ = QStringLiteral("cannot mount a tmpfs (%1): %2").arg(QString::fromLatin1(options), QString::fromLocal8Bit(std::strerror(errno)));
    }
    ~SmallVolume()
    {
        if (mounted_)
            ::umount2(folder_.constData(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    const QString& error() const { return error_; } // why it is not mounted

private:
    QByteArray folder_;
    bool mounted_ = false;
    QString error_;
};
