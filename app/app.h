#pragma once

#include "version.h"

#include <QApplication>
#include <QString>

// The application object. Creating it sets the version data, loads Qt's
// Japanese texts for its own dialogs and installs the one menu bar, MenuBar1.
class App : public QApplication {
    Q_OBJECT

public:
    App(int& argc, char** argv);

    static constexpr int majorVersion = ORVANTA_VERSION_MAJOR;
    static constexpr int minorVersion = ORVANTA_VERSION_MINOR;
    static constexpr int bugVersion = ORVANTA_VERSION_PATCH;
    static constexpr int stageCode = 0; // a final release
    static constexpr int nonReleaseVersion = 0;
    static inline const QString shortVersion = QStringLiteral(ORVANTA_BUILD_NUMBER);
    static inline const QString longVersion = QStringLiteral("Orvanta Project");
    static inline const QString packageInfo;

private:
    void loadQtJapanese();
};
