#include "mainwindow/mainwindow.h"
#include "poll/controlclient.h"
#include "poll/loglocations.h"
#include "poll/pollcycle.h"
#include "rekordo/rekordo.h"

#include "ui_mainwindow.h"

#include <QAction>
#include <QLabel>
#include <QStatusBar>
#include <QDesktopServices>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QUrl>
#include <QEvent>

// What the window shows of the poll cycle: the status line and the explanation below it, the tray icon's badge,
// tooltip and menu, and the notifications the engine raises.

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (m_ui && watched == m_ui->centralWidget &&
        (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize || event->type() == QEvent::Show))
        fitStatusLine();
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::setStatus(const QString &text, const QString &reason)
{
    m_ui->lblStatus->setText(text);
    if (!m_reasonLabel && reason.isEmpty())
        return fitStatusLine();
    if (!m_reasonLabel) {
        // Below the form, in the window's status bar: the form and its status line stay as they are.
        m_reasonLabel = new QLabel(this);
        m_reasonLabel->setObjectName(QStringLiteral("lblReason"));
        m_reasonLabel->setWordWrap(true);
        m_reasonLabel->setFont(m_ui->lblStatus->font());
        statusBar()->setSizeGripEnabled(false);
        statusBar()->addWidget(m_reasonLabel, 1);
    }
    m_reasonLabel->setText(reason);
    statusBar()->setVisible(!reason.isEmpty());
    fitStatusLine();
}

void MainWindow::setToolTip(const QString &text)
{
    if (m_trayIcon)
        m_trayIcon->setToolTip(text);
}

void MainWindow::fitStatusLine()
{
    QLabel *status = m_ui->lblStatus;
    if (!status || m_formHeight <= 0)
        return;
    // The form's own height holds one status line; every further line the text wraps into at the window's width
    // adds its height, and so does the explanation below it; the labels are told to take it (the spacer above them
    // gives way).
    const QMargins margins = m_ui->formLayout->contentsMargins();
    const int room = qMax(1, width() - margins.left() - margins.right());
    const int needed = status->heightForWidth(room);
    const int single =
        status->fontMetrics()
            .boundingRect(QRect(0, 0, room, 1 << 20), int(status->alignment()) | Qt::TextWordWrap, QStringLiteral("X"))
            .height();
    int extra = qMax(0, needed - single);
    status->setMinimumHeight(extra > 0 ? needed : 0);
    if (m_reasonLabel && !m_reasonLabel->text().isEmpty()) {
        const int reasonHeight = m_reasonLabel->heightForWidth(room);
        m_reasonLabel->setMinimumHeight(reasonHeight);
        // The bar is as high as its wrapped text needs; the window grows by that much, the form keeps its room.
        const int barHeight = qMax(statusBar()->heightForWidth(width()), reasonHeight + 6);
        statusBar()->setFixedHeight(barHeight);
        extra += barHeight;
    }
    const int height = m_formHeight + extra;
    if (minimumHeight() != height || maximumHeight() != height) {
        setMinimumHeight(height);
        setMaximumHeight(height);
    }
}

void MainWindow::notify(const QString &message, QSystemTrayIcon::MessageIcon icon)
{
    const QString title = QStringLiteral("TQuarn Connector");
    if (m_notify) {
        m_notify(title, message, icon);
        return;
    }
    // Where the tray cannot show messages the log line said it all.
    if (m_trayIcon && trayAvailable() && QSystemTrayIcon::supportsMessages())
        m_trayIcon->showMessage(title, message, icon);
}

bool MainWindow::trayAvailable() const
{
    return m_trayAvailable ? m_trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

bool MainWindow::trayHoldsWindow()
{
    if (trayAvailable())
        return true;
    if (!m_noTrayLogged) {
        m_noTrayLogged = true;
        logMessage(QStringLiteral("No system tray on this desktop: a minimised window stays in the task bar, since "
                                  "nothing could bring a hidden one back"),
                   QString::fromLatin1(LogLocation::TrayHoldsWindow), RKDO::LOG_WARNING);
    }
    return false;
}

void MainWindow::bringToFront()
{
    logMessage(QStringLiteral("The program was started again for this working folder: window brought to the front"),
               QString::fromLatin1(LogLocation::BringToFront), RKDO::LOG_INFO);
    showWindow();
}

void MainWindow::showWindow()
{
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::buildTrayMenu()
{
    m_showAction = new QAction(tr("&Mostra"), this);
    connect(m_showAction, &QAction::triggered, this, &MainWindow::showWindow);
    m_pollNowAction = new QAction(tr("&Aggiorna ora"), this);
    connect(m_pollNowAction, &QAction::triggered, this, [this] {
        if (m_engine)
            m_engine->pollNow();
        else
            m_remote->pollNow();
    });
    m_openFolderAction = new QAction(tr("Apri &cartella di consegna"), this);
    connect(m_openFolderAction, &QAction::triggered, this,
            [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(figures().txtDir)); });
    m_openLogAction = new QAction(tr("Apri &log"), this);
    connect(m_openLogAction, &QAction::triggered, this, [this] {
        // The log is beside the engine's tqc.ini: the working folder, or the one of the engine a view shows.
        const QDir folder = m_engine ? QDir::current() : QDir(figures().folder);
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder.absoluteFilePath(QStringLiteral("tqc_log.txt"))));
    });
    m_trayMenu = new QMenu(this);
    m_trayMenu->addAction(m_showAction);
    m_trayMenu->addAction(m_pollNowAction);
    m_trayMenu->addAction(m_openFolderAction);
    m_trayMenu->addAction(m_openLogAction);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_settingsAction);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(m_quitAction);
    // Whether each entry can do anything is known only when the menu opens.
    connect(m_trayMenu, &QMenu::aboutToShow, this, [this] {
        if (m_engine)
            m_pollNowAction->setEnabled(m_engine->readyToPoll() && !m_engine->pollUnderWay());
        else
            m_pollNowAction->setEnabled(m_remote->connected());
        m_openFolderAction->setEnabled(!figures().txtDir.isEmpty());
    });
}

void MainWindow::updateTrayState()
{
    const EngineFigures shown = figures();
    const TrayState state = m_remote && !m_remote->connected() ? TrayState::NotConnected
                            : shown.callsWaiting               ? TrayState::CallsWaiting
                            : shown.failedPolls > 0            ? TrayState::PollsFailing
                                                               : TrayState::AllWell;
    if (state == m_trayState)
        return;
    m_trayState = state;
    if (m_trayIcon)
        m_trayIcon->setIcon(trayIconFor(state));
}

QIcon MainWindow::trayIconFor(TrayState state)
{
    // The program's image with a badge in its lower right corner: green all well, amber calls waiting, red failing.
    QPixmap image(QStringLiteral(":/images/money.png"));
    if (state == TrayState::NotConnected || image.isNull())
        return QIcon(image);
    const QColor colour = state == TrayState::AllWell        ? QColor(0x2e, 0xa0, 0x43)
                          : state == TrayState::CallsWaiting ? QColor(0xf0, 0xa0, 0x00)
                                                             : QColor(0xd0, 0x20, 0x20);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const int size = image.width() * 11 / 20;
    const QRect badge(image.width() - size, image.height() - size, size, size);
    painter.setPen(QPen(Qt::white, size / 10));
    painter.setBrush(colour);
    painter.drawEllipse(badge.adjusted(size / 20, size / 20, -size / 20, -size / 20));
    painter.end();
    return QIcon(image);
}
