#pragma once

#include <QString>

#include <cstdint>

// The progress of a job on one line of a terminal, rewritten in place: the
// window's status text, then the folders searched, the items copied and
// the bytes moved so far.
class ProgressLine {
public:
    explicit ProgressLine(int fd) : fd_(fd) {}

    struct Figures {
        QString status;
        std::uint64_t folders = 0;
        std::uint64_t items = 0;
        std::uint64_t bytes = 0;
        bool dryRun = false;
    };
    void show(const Figures& figures);
    // Leaves the line empty, for what comes after.
    void clear();

private:
    void write(const QByteArray& bytes);

    int fd_;
    bool shown_ = false;
};

// Bytes as a short figure: "512 B", "1.5 MiB", "4.0 GiB".
QString byteFigure(std::uint64_t bytes);
