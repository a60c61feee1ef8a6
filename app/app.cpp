#include "app.h"

#include "job_report.h"
#include "menubar1.h"

#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

App::App(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Orvanta"));
    setApplicationVersion(QStringLiteral(ORVANTA_VERSION));
    setDesktopFileName(desktopEntry);
    setWindowIcon(programIcon());
    loadQtJapanese();
    JobReport::logFileSystemNotes();
    MenuBar1::instance();
}

// The program speaks Japanese whatever the user's locale is, so Qt's own
// texts (the folder dialog, standard buttons, the macOS application menu)
// must too. The program's texts are not translated: they are Japanese already.
void App::loadQtJapanese()
{
    auto* translator = new QTranslator(this);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (translator->load(QStringLiteral("qtbase_ja"), folder))
        installTranslator(translator);
    else
        qWarning("Qt's Japanese translation (qtbase_ja.qm) is not in %s; Qt's dialogs stay in English",
                 qUtf8Printable(folder));
}

// The pictures built into the program, or else the installed icon of the
// desktop entry's name.
QIcon App::programIcon()
{
    QIcon icon;
    const QDir pictures(QStringLiteral(":/icon"));
    for (const QString& name : pictures.entryList({QStringLiteral("*.png")}, QDir::Files))
        icon.addFile(pictures.filePath(name));
    return icon.isNull() ? QIcon::fromTheme(desktopEntry) : icon;
}
