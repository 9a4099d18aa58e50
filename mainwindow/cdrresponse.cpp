/*
 * Ignores the reply: it is neither read nor released here.
 */
#include "mainwindow/mainwindow.h"

#include <QNetworkReply>

void MainWindow::handleRestApiResponse(QNetworkReply *reply) { Q_UNUSED(reply); }
