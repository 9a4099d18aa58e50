/*
 * The window itself arms no timer and permits no request; PollCycle does the polling.
 */
#include "mainwindow/mainwindow.h"

#include <QTimer>

void MainWindow::startRefreshTimer(quint64 sec_interval) { Q_UNUSED(sec_interval); }
bool MainWindow::canSendApi() { return false; }
