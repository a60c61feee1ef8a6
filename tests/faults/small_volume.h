#pragma once

#include "child_process.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// A small file system mounted over an empty folder for the life of the
// object: a tmpfs with the given mount options ("size=1m", "nr_inodes=5"), or
// an ext4 from a copy of an image made beforehand by makeExt4Image().
class SmallVolume {
public:
    enum Kind { Tmpfs, Ext4 };

    // Tmpfs: `source` holds the mount options; Ext4: the image to copy.
    SmallVolume(Kind kind, const QByteArray& folder, const QByteArray& source) : folder_(folder)
    {
        if (kind == Tmpfs)
            mountTmpfs(source);
        else
            mountExt4(source);
    }
    ~SmallVolume()
    {
        if (mounted_)
            ::umount2(folder_.constData(), MNT_DETACH);
        if (!image_.isEmpty())
            ::unlink(image_.constData());
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    const QString& error() const { return error_; } // why it is not mounted

    // Gives the calling thread, and the threads it starts from now on, mounts
    // of their own: whatever is mounted goes away with the process, even when
    // it dies in the middle of a test. Returns whether it could; it cannot
    // once the process has other threads.
    static bool keepMountsPrivate()
    {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }

    // Makes a 1 MiB ext4 image without journal or reserved blocks, with the
    // given further mkfs.ext4 options. Returns why it failed, or an empty string.
    static QString makeExt4Image(const QByteArray& image, const QByteArray& options)
    {
        ChildProcess mkfs;
        if (!mkfs.start(QByteArrayList{"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-m", "0", "-b", "1024"}
                        + options.split(' ') + QByteArrayList{image, "1M"}))
            return QStringLiteral("cannot run mkfs.ext4");
        if (!mkfs.wait(30'000) || mkfs.exitCode != 0)
            return QStringLiteral("mkfs.ext4 failed: ") + QString::fromLocal8Bit(mkfs.errors).trimmed();
        return {};
    }

private:
    void mountTmpfs(const QByteArray& options)
    {
        if (::mount("tmpfs", folder_.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0)
            mounted_ = true;
        else
            fail("cannot mount a tmpfs (" + options + ")");
    }

    void mountExt4(const QByteArray& templateImage)
    {
        image_ = folder_ + ".img";
        if (!QFile::copy(QFile::decodeName(templateImage), QFile::decodeName(image_))) {
            error_ = QStringLiteral("no ext4 image to copy");
            image_.clear();
            return;
        }
        int loop = -1;
        const QByteArray device = attachLoop(loop);
        if (device.isEmpty())
            return;
        const bool mounted = ::mount(device.constData(), folder_.constData(), "ext4", MS_NOSUID | MS_NODEV, "") == 0;
        if (!mounted)
            fail("cannot mount an ext4 image");
        ::close(loop); // only now: the last close of an unused device lets go of the image
        if (!mounted)
            return;
        mounted_ = true;
        ::rmdir((folder_ + "/lost+found").constData());
    }

    // Puts the image on a free loop device that lets go of it once unmounted;
    // `loop` is left open on the device, which keeps the image on it until
    // the device is mounted.
    QByteArray attachLoop(int& loop)
    {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int image = ::open(image_.constData(), O_RDWR | O_CLOEXEC);
        QByteArray device;
        for (int attempt = 0; attempt < 8 && control >= 0 && image >= 0 && device.isEmpty(); ++attempt) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            const QByteArray candidate = "/dev/loop" + QByteArray::number(number);
            loop = number < 0 ? -1 : ::open(candidate.constData(), O_RDWR | O_CLOEXEC);
            struct loop_config config {};
            config.fd = unsigned(image);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (loop >= 0 && ::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
                device = candidate;
                break;
            }
            if (loop < 0 || errno != EBUSY)
                attempt = 8; // no use trying again
            if (loop >= 0)
                ::close(loop);
            loop = -1;
        }
        if (device.isEmpty())
            fail("cannot attach a loop device");
        if (image >= 0)
            ::close(image);
        if (control >= 0)
            ::close(control);
        return device;
    }

    void fail(const QByteArray& what)
    {
        error_ = QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    }

    QByteArray folder_;
    QByteArray image_;
    bool mounted_ = false;
    QString error_;
};
