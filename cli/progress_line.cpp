#include "progress_line.h"

#include <QList>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cwchar>

namespace {

int terminalColumns(int fd)
{
    struct winsize size {};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// How many columns the character takes on a terminal (two for most
// Japanese ones); one where the terminal's locale cannot tell.
int columnsOf(char32_t c)
{
    const int width = ::wcwidth(static_cast<wchar_t>(c));
    return width < 0 ? 1 : width;
}

// The text cut to `columns` columns, with "…" at the front where it was cut:
// the end of a folder's name stays, with the figures after it.
QString fitted(const QString& text, int columns)
{
    const QList<uint> chars = text.toUcs4();
    int used = 0;
    qsizetype from = chars.size();
    while (from > 0 && used + columnsOf(chars[from - 1]) <= columns - 1) {
        used += columnsOf(chars[from - 1]);
        --from;
    }
    if (from == 0)
        return text;
    return QStringLiteral("…")
        + QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData() + from), chars.size() - from);
}

// Control characters in a folder's name would move the cursor.
QString printable(QString text)
{
    for (QChar& c : text)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0))
            c = QChar(u'?');
    return text;
}

} // namespace

QString byteFigure(std::uint64_t bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', 1) + u' ' + QLatin1String(units[unit]);
}

void ProgressLine::show(const Figures& figures)
{
    const QString line = printable(figures.status) + QStringLiteral("  検索したフォルダ ")
        + QString::number(figures.folders)
        + (figures.dryRun ? QStringLiteral("  コピーする項目 ") : QStringLiteral("  コピーした項目 "))
        + QString::number(figures.items)
        + (figures.dryRun ? QString() : QStringLiteral("  ") + byteFigure(figures.bytes));
    write("\r" + fitted(line, terminalColumns(fd_)).toUtf8() + "\x1b[K");
    shown_ = true;
}

void ProgressLine::clear()
{
    if (shown_)
        write("\r\x1b[K");
    shown_ = false;
}

void ProgressLine::write(const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, static_cast<std::size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // progress is no more than a courtesy
        data += n;
        left -= n;
    }
}
