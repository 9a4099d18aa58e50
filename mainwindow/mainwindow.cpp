#include "mainwindow/mainwindow.h"

#include "settings/settingswdg.h"
#include "sigilbox.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QTimer>

// Placeholder implementation; the real window replaces it.

MainWindow::MainWindow(const QString &address, const QString &username, const QString &password, bool autostart,
                       quint64 interval, QWidget *parent)
    : QMainWindow(parent)
    , m_ui(new Ui_MainWindow)
{
    Q_UNUSED(autostart);
    Q_INIT_RESOURCE(resources);
    m_authUtils = new Sigilbox;
    m_refreshTimer = new QTimer(this);
    m_address = address;
    m_username = username;
    m_password = password;
    m_updateInterval = interval;
    m_settingsWdg = new SettingsWdg(this);
    m_ui->setupUi(this);
}

MainWindow::~MainWindow()
{
    delete m_ui;
    delete m_authUtils;
}

void MainWindow::updateStatusPanel() {}
void MainWindow::logMessage(const QString &, const QString &, int) {}
void MainWindow::initLogger() {}
void MainWindow::closeEvent(QCloseEvent *event) { QMainWindow::closeEvent(event); }
void MainWindow::changeEvent(QEvent *event) { QMainWindow::changeEvent(event); }
void MainWindow::openConfigurationPanel() {}
void MainWindow::openContextMenu(const QPoint &) {}
void MainWindow::trayIconActivated(QSystemTrayIcon::ActivationReason) {}
