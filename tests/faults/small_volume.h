#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// A small file system mounted over an empty folder for the life of the
// object: a tmpfs with the given mount options ("size=1m", "nr_inodes=5"), or
// a 1 MiB ext4 in an image file, made with the given mkfs.ext4 options.
class SmallVolume {
public:
    enum Kind { Tmpfs, Ext4 };

    SmallVolume(Kind kind, const QByteArray& folder, const QByteArray& options) : folder_(folder)
    {
        if (kind == Tmpfs)
            mountTmpfs(options);
        else
            mountExt4(options);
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

private:
    void mountTmpfs(const QByteArray& options)
    {
        if (::mount("tmpfs", folder_.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0)
            mounted_ = true;
        else
            error_ = QStringLiteral("cannot mount a tmpfs (%1): %2").arg(QString::fromLatin1(options), QString::fromLocal8Bit(std::strerror(errno)));
    }

    void mountExt4(const QByteArray& options)
    {
        image_ = folder_ + ".img";
        QStringList mkfs{"-q", "-F", "-O", "^has_journal", "-m", "0", "-b", "1024"};
        mkfs << QString::fromLatin1(options).split(' ', Qt::SkipEmptyParts) << QFile::decodeName(image_) << "1M";
        if (!run("mkfs.ext4", mkfs) || !run("mount", {"-o", "loop", QFile::decodeName(image_), QFile::decodeName(folder_)}))
            return;
        mounted_ = true;
        ::rmdir((folder_ + "/lost+found").constData());
    }

    bool run(const QString& program, const QStringList& args)
    {
        QProcess process;
        process.start(program, args);
        if (process.waitForFinished(30'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            return true;
        error_ = QStringLiteral("cannot make a small ext4 (%1 failed: %2)")
                     .arg(program, QString::fromLocal8Bit(process.readAllStandardError()).trimmed() + process.errorString());
        return false;
    }

    QByteArray folder_;
    QByteArray image_;
    bool mounted_ = false;
    QString error_;
};
