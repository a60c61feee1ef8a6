#include "job_state.h"

#include <QFile>
#include <QStringEncoder>

// A copy for the other thread that shares no buffer with the field, so that
// neither thread ever frees a buffer the other still counts references to.
static QString detached(const QString& text)
{
    return QString(text.constData(), text.size());
}

JobState::JobState() : filelist{QString()}, names_(std::make_shared<orvanta::fs::NameIndex>()) {}

void JobState::replaceFileList(const QStringList& list)
{
    // A name the file-name encoding cannot express (a lone surrogate, say)
    // names no file: it is kept empty, and so absent everywhere, rather than
    // turned into the replacement character and matched against a real file.
    std::vector<std::string> bytes;
    bytes.reserve(list.size());
    for (qsizetype i = 1; i < list.size(); ++i) {
        QStringEncoder encoder(QStringEncoder::System, QStringEncoder::Flag::Stateless);
        const QByteArray encoded = encoder.encode(list[i]);
        bytes.push_back(encoder.hasError() ? std::string() : encoded.toStdString());
    }
    auto compiled = std::make_shared<const orvanta::fs::NameIndex>(bytes);
    std::lock_guard lock(mutex);
    filelist = list;
    names_ = std::move(compiled);
}

std::shared_ptr<const orvanta::fs::NameIndex> JobState::names() const
{
    std::lock_guard lock(mutex);
    return names_;
}

void JobState::setFolder(int row, const QString& path)
{
    const QString own = detached(path);
    std::lock_guard lock(mutex);
    (row == 0 ? target_folder : corect_folder) = own;
}

QString JobState::sourceFolder() const
{
    std::lock_guard lock(mutex);
    return detached(target_folder);
}

QString JobState::destinationFolder() const
{
    std::lock_guard lock(mutex);
    return detached(corect_folder);
}

void JobState::setMessage(const QString& text)
{
    const QString own = detached(text);
    std::lock_guard lock(mutex);
    gmsg = own;
}

void JobState::setMessage(QString&& ownText)
{
    std::lock_guard lock(mutex);
    gmsg.swap(ownText);
}

JobState::Progress JobState::progress() const
{
    std::lock_guard lock(mutex);
    return Progress{detached(gmsg), gstop.load()};
}
