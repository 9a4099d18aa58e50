#include "app/cmdlineparser.h"
#include "mainwindow/mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    CmdLineParser parser(CmdLineParser::defaultParser());
    if (!parser.parse(argc, argv))
        return 100;
    MainWindow window(QString(), QString(), QString(), false, 0);
    window.show();
    return app.exec();
}
