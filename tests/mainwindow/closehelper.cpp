// Builds the real window, asks it to close and answers Yes.
// Usage: tqc_closehelper window|menu
//   window: a close request on the shown window; menu: the tray menu's quit
//   entry while the window is hidden.
// Exit status: whatever the close does to the process; 3 when the event loop
// returned instead, 4 for a bad command line.

#include "windowfixture.h"

#include <QAction>
#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 1)
        return 4;
    const bool viaMenu = args.at(0) == QLatin1String("menu");

    // The start-up settings dialog (incomplete configuration) is cancelled.
    // What the entry point does there (giving up its locks) leaves a mark the test looks for.
    MainWindow::setBeforeExit([] { QFile(QStringLiteral("released")).open(QIODevice::WriteOnly); });
    ModalDriver startup([](QWidget *dialog) { clickNamed(dialog, "pbCancel"); });
    MainWindow window(QString(), QString(), QString(), false, 0);
    MainWindowProbe probe(&window);
    window.show();
    if (viaMenu)
        window.hide();

    std::unique_ptr<ModalDriver> question;
    QTimer::singleShot(50, [&] {
        question = std::make_unique<ModalDriver>([](QWidget *box) { answer(box, QMessageBox::Yes); });
        probe.logMessage(QStringLiteral("about to close"), QStringLiteral("int main(int, char**)"), 1000);
        if (viaMenu)
            probe.quitAction()->trigger();
        else
            window.close();
        std::printf("close refused, visible=%d\n", window.isVisible() ? 1 : 0);
        std::fflush(stdout);
        QTimer::singleShot(300, [] { QApplication::exit(0); });
    });
    app.exec();
    std::printf("event loop returned\n");
    return 3;
}
