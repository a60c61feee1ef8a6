// orvanta-responsiveness SOURCE DEST NAMES_FILE [WALKS [STOPS]]
//
// How the window holds up while the worker walks a large tree, measured on
// the real window under the offscreen platform:
//  - the gaps between two ticks of Timer1 during a collection (WALKS
//    collections in a row, 10 by default, the destination emptied before
//    each), counted from pressing 収集 to the tick that shows the finished text;
//  - the time from pressing 停止 until msgtext2 shows "停止します。" or
//    "終了しました。", and until it shows "終了しました。" (STOPS collections,
//    10 by default, each stopped at a different moment of its walk).

#include "collect_request.h"
#include "w1.h"

#include <QApplication>

#include <cstdlib>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int tickPeriodMs = 100;
constexpr int giveUpMs = 120000;

double ms(qint64 nanoseconds)
{
    return static_cast<double>(nanoseconds) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void emptyFolder(const QString& path)
{
    QDir dir(path);
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString item = dir.filePath(name);
        if (QFileInfo(item).isDir() && !QFileInfo(item).isSymLink())
            QDir(item).removeRecursively();
        else
            QFile::remove(item);
    }
}

class Probe {
public:
    explicit Probe(W1* window) : window_(window)
    {
        clock_.start();
        giveUp_.setSingleShot(true);
        giveUp_.setInterval(giveUpMs);
        QObject::connect(&giveUp_, &QTimer::timeout, &loop_, &QEventLoop::quit);
        // Connected after the window's own tick, so it sees what that tick showed.
        QObject::connect(window_->Timer1(), &QTimer::timeout, [this] { ticked(); });
    }

    // One collection from pressing 収集 until the finished text shows; if
    // `stopAfterMs` >= 0, 停止 is pressed that long after 収集.
    void collect(int stopAfterMs)
    {
        ticks_.clear();
        stopPressed_ = -1;
        stopShown_ = -1;
        finishedShown_ = -1;
        stopText_.clear();
        pressed_ = clock_.nsecsElapsed();
        QTest::mouseClick(window_->PushButton1(), Qt::LeftButton);
        if (stopAfterMs >= 0)
            QTimer::singleShot(stopAfterMs, Qt::PreciseTimer, [this] {
                stopPressed_ = clock_.nsecsElapsed();
                QTest::mouseClick(window_->BevelButton1(), Qt::LeftButton);
            });
        giveUp_.start();
        loop_.exec();
        giveUp_.stop();
    }

    // Gaps between the press of 収集 and the first tick, and between ticks.
    std::vector<double> gaps() const
    {
        std::vector<double> out;
        qint64 last = pressed_;
        for (qint64 t : ticks_) {
            out.push_back(ms(t - last));
            last = t;
        }
        return out;
    }

    double walkMs() const { return ticks_.empty() ? 0 : ms(ticks_.back() - pressed_); }
    double stopLatencyMs() const { return stopShown_ < 0 ? -1 : ms(stopShown_ - stopPressed_); }
    double finishedLatencyMs() const { return finishedShown_ < 0 ? -1 : ms(finishedShown_ - stopPressed_); }
    const QString& stopText() const { return stopText_; }

private:
    void ticked()
    {
        const qint64 now = clock_.nsecsElapsed();
        ticks_.push_back(now);
        const QString shown = window_->msgtext2()->text();
        // Until the new worker writes its first text the label still shows
        // the last one of the job before; the job's own end is the tick
        // that switched the timer off.
        const bool ended = shown == CollectText::finished && !window_->Timer1()->isActive();
        if (stopPressed_ >= 0 && stopShown_ < 0 && (shown == CollectText::stopping || ended)) {
            stopShown_ = now;
            stopText_ = shown;
        }
        if (ended) {
            finishedShown_ = now;
            loop_.quit();
        }
    }

    W1* window_;
    QElapsedTimer clock_;
    QEventLoop loop_;
    QTimer giveUp_;
    std::vector<qint64> ticks_;
    qint64 pressed_ = 0;
    qint64 stopPressed_ = -1;
    qint64 stopShown_ = -1;
    qint64 finishedShown_ = -1;
    QString stopText_;
};

QString namesForField(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The field holds one line; commas separate the names as well as line breaks do.
    QStringList names = parseNameList(QString::fromUtf8(file.readAll()));
    names.removeFirst();
    return names.join(QChar(u','));
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 4 || args.size() > 6) {
        std::fprintf(stderr, "usage: orvanta-responsiveness SOURCE DEST NAMES_FILE [WALKS [STOPS]]\n");
        return 2;
    }
    const QString source = QFileInfo(args[1]).absoluteFilePath();
    const QString destination = QFileInfo(args[2]).absoluteFilePath();
    const QString names = namesForField(args[3]);
    const int walks = args.size() > 4 ? args[4].toInt() : 10;
    const int stops = args.size() > 5 ? args[5].toInt() : 10;
    if (!QFileInfo(source).isDir() || !QFileInfo(destination).isDir() || names.isEmpty() || walks < 1 || stops < 1) {
        std::fprintf(stderr,
                     "orvanta-responsiveness: needs two folders, a names file with names, and positive counts\n");
        return 2;
    }

    W1* window = W1::instance();
    window->dropOn(0, {QUrl::fromLocalFile(source)});
    window->dropOn(1, {QUrl::fromLocalFile(destination)});
    window->filelistfield()->setText(names);
    Probe probe(window);

    std::vector<double> gaps, walkTimes;
    for (int i = 0; i < walks; ++i) {
        emptyFolder(destination);
        probe.collect(-1);
        const std::vector<double> g = probe.gaps();
        gaps.insert(gaps.end(), g.begin(), g.end());
        walkTimes.push_back(probe.walkMs());
    }
    const double largest = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
    std::printf(
        "walks=%d walk_ms_median=%.0f ticks=%zu tick_gap_ms_median=%.1f tick_gap_ms_max=%.1f late_ms_max=%.1f\n", walks,
        median(walkTimes), gaps.size(), median(gaps), largest, largest - tickPeriodMs);

    // Stop at moments spread over the first three quarters of a walk.
    const double walkMs = median(walkTimes);
    std::vector<double> latencies;
    std::vector<double> toFinished;
    int shownStopping = 0;
    for (int i = 0; i < stops; ++i) {
        emptyFolder(destination);
        const int after = static_cast<int>(walkMs * 0.75 * (i + 1) / (stops + 1));
        probe.collect(after);
        latencies.push_back(probe.stopLatencyMs());
        toFinished.push_back(probe.finishedLatencyMs());
        if (std::getenv("ORVANTA_EACH_STOP"))
            std::printf("stop %d at %d ms: shown %.1f ms, finished %.1f ms\n", i, after, latencies.back(),
                        toFinished.back());
        shownStopping += probe.stopText() == CollectText::stopping;
    }
    emptyFolder(destination);
    std::printf("stops=%d shown_stopping=%d stop_ms_median=%.1f stop_ms_max=%.1f finished_ms_median=%.1f "
                "finished_ms_max=%.1f\n",
                stops, shownStopping, median(latencies), *std::max_element(latencies.begin(), latencies.end()),
                median(toFinished), *std::max_element(toFinished.begin(), toFinished.end()));
    window->close();
    return 0;
}
