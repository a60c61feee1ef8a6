#pragma once

#include "version.h"

#include <QApplication>
#include <QIcon>
#include <QString>

// The application object. Creating it sets the version data, the icon and
// the name of the desktop entry that launches the program, loads Qt's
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
    // The desktop entry's name without ".desktop", which is also the icon's
    // name in the icon theme.
    static inline const QString desktopEntry = QStringLiteral(ORVANTA_APP_ID);

    static QIcon programIcon();

private:
    void loadQtJapanese();
};
