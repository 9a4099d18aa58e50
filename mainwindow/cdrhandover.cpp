#include "mainwindow/mainwindow.h"

void MainWindow::copyFile() {}
