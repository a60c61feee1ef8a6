#pragma once

#include <QApplication>
#include <QString>

// The application object. Creating it sets the version data and installs the
// one menu bar, MenuBar1.
class App : public QApplication {
    Q_OBJECT

public:
    App(int& argc, char** argv);

    static constexpr int majorVersion = 1;
    static constexpr int minorVersion = 3;
    static constexpr int bugVersion = 0;
    static constexpr int stageCode = 0; // a final release
    static constexpr int nonReleaseVersion = 0;
    static inline const QString shortVersion = QStringLiteral("1");
    static inline const QString longVersion = QStringLiteral("Orvanta Project");
    static inline const QString packageInfo;
};
