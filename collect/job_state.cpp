#include "job_state.h"

#include <QFile>

JobState::JobState() : filelist{QString()}, names_(std::make_shared<orvanta::fs::NameIndex>()) {}

void JobState::replaceFileList(const QStringList& list)
{
    std::vector<std::string> bytes;
    bytes.reserve(list.size());
    for (qsizetype i = 1; i < list.size(); ++i)
        bytes.push_back(QFile::encodeName(list[i]).toStdString());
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
    std::lock_guard lock(mutex);
    (row == 0 ? target_folder : corect_folder) = path;
}

QString JobState::sourceFolder() const
{
    std::lock_guard lock(mutex);
    return target_folder;
}

QString JobState::destinationFolder() const
{
    std::lock_guard lock(mutex);
    return corect_folder;
}

void JobState::setMessage(const QString& text)
{
    std::lock_guard lock(mutex);
    gmsg = text;
}

JobState::Progress JobState::progress() const
{
    std::lock_guard lock(mutex);
    return Progress{gmsg, gstop.load()};
}
