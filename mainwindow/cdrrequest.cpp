/*
 * An empty slot body: calling it sends nothing and changes no state.
 */
#include "mainwindow/mainwindow.h"

void MainWindow::sendRestApiCommand() {}
