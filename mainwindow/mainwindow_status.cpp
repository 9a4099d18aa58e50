#include "mainwindow/mainwindow.h"
#include "rekordo/rekordo.h"

#include "settings/settingswdg.h"
#include "sigilbox.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QLabel>
#include <QStatusBar>
#include <QDesktopServices>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QPixmap>
#include <QUrl>
#include <QEvent>
#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

// What the user is told about the poll cycle: the status line and the tooltip
// after each answer, and tray notifications when polls keep failing or calls
// keep waiting for delivery. A billing feed that fails quietly is found out
// only when the bill is wrong.

namespace {
QString statusStamp(const QDateTime &now)
{
    return now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// On a signed request whose tenant salt could not be had: the exchange's HTTP status for the salt (0: none came).
const auto SaltStatusAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 3);
} // namespace

void MainWindow::noteSaltFailure(QNetworkRequest &request, const QString &tenant, const QHostAddress &host)
{
    const QString error = m_authUtils->lastSaltError();
    // No error: the salt was had and the header left out for another reason. No host: the failed name lookup was
    // logged already.
    if (error.isEmpty() || host.isNull())
        return;
    const int status = m_authUtils->lastSaltStatus();
    logMessage(QStringLiteral("Tenant salt request FAILED for tenant \"%1\" at %2: %3")
                   .arg(tenant, host.toString(),
                        status ? QStringLiteral("HTTP %1, %2").arg(QString::number(status), error) : error),
               QStringLiteral("void MainWindow::sendRestApiCommand()"), RKDO::LOG_CRITICAL);
    request.setAttribute(SaltStatusAttribute, status);
}

QString MainWindow::pollFailureAdvice(const QNetworkReply &reply) const
{
    switch (reply.error()) {
    case QNetworkReply::AuthenticationRequiredError: {
        // The exchange refuses an unsigned request: the tenant's salt was missing, not the password.
        const QVariant saltStatus = reply.request().attribute(SaltStatusAttribute);
        if (saltStatus.isValid() && saltStatus.toInt() == 404)
            return tr("Il centralino non conosce il dominio tenant: controllare \"Dominio tenant\" nelle "
                      "impostazioni.");
        if (saltStatus.isValid())
            return tr("Il centralino non ha dato il salt del dominio tenant, la richiesta non è firmata: "
                      "controllare \"Dominio tenant\" e il log.");
        return tr("Il centralino rifiuta utente o password: controllare \"Username\" e \"Password\" nelle "
                  "impostazioni.");
    }
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
        return tr("Centralino non raggiungibile: controllare l'indirizzo, la rete e che il centralino sia acceso.");
    case QNetworkReply::HostNotFoundError:
        return tr("Nome del centralino non trovato: controllare l'indirizzo nelle impostazioni e il DNS.");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return tr("Il centralino non ha risposto in tempo: controllare la rete e che il centralino sia in funzione.");
    case QNetworkReply::ProtocolUnknownError:
        return tr("Indirizzo del centralino non valido: indicare solo il nome o l'indirizzo IP, senza http://, "
                  "porta o percorso.");
    default:
        return QString();
    }
}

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

void MainWindow::showAnswerDone(quint64 lines)
{
    notePollSucceeded();
    const QString now = statusStamp(currentDateTime());
    // A failed save of tqc.ini stays in view until a save succeeds.
    const QString saveNote = m_settingsSaveFailing ? settingsSaveFailureText() : QString();
    if (m_waitingSince.isValid()) {
        // The exchange answered, but the calls are not in quarnCdr.txt yet: that is not a success. The first line
        // says so on its own.
        const QString advice = deliveryAdvice();
        if (m_trayIcon)
            m_trayIcon->setToolTip(tr("Ultimo agg. (%1) consegna NON riuscita").arg(now) + QLatin1Char('\n') + advice);
        setStatus(tr("Ultimo agg. (%1) consegna NON riuscita\n%2 linee importate, in attesa di consegna: %3")
                      .arg(now, QString::number(lines), m_deliveryError),
                  saveNote.isEmpty() ? advice : advice + QLatin1Char('\n') + saveNote);
        return;
    }
    if (m_trayIcon)
        m_trayIcon->setToolTip(tr("Ultimo agg. (%1) riuscito").arg(now));
    setStatus(tr("Ultimo agg. (%1) riuscito: %2 linee importate").arg(now, QString::number(lines)), saveNote);
}

QString MainWindow::deliveryAdvice() const
{
    return tr("La cartella di consegna non accetta le chiamate: controllare che esista e che sia scrivibile, oppure "
              "sceglierne un'altra nelle impostazioni. Nuovo tentativo ogni 5 secondi.");
}

void MainWindow::notePollFailed(const QString &errorText)
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    ++m_failedPolls;
    updateTrayState();
    if (m_failuresAlerted || m_failedPolls < m_alertFailedPolls)
        return;
    m_failuresAlerted = true;
    logMessage(
        QStringLiteral("Notification: %1 polls in a row failed; the last one: %2").arg(m_failedPolls).arg(errorText),
        where, RKDO::LOG_CRITICAL);
    notify(tr("Le ultime %1 richieste al centralino non sono riuscite:\n%2").arg(m_failedPolls).arg(errorText),
           QSystemTrayIcon::Critical);
}

void MainWindow::notePollSucceeded()
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    const int failed = m_failedPolls;
    m_failedPolls = 0;
    updateTrayState();
    if (!m_failuresAlerted)
        return;
    m_failuresAlerted = false;
    logMessage(QStringLiteral("Notification: polls succeed again after %1 failed in a row").arg(failed), where,
               RKDO::LOG_INFO);
    notify(tr("Le richieste al centralino riescono di nuovo."), QSystemTrayIcon::Information);
}

void MainWindow::noteDeliveryFailed(const QString &errorText)
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    const QDateTime now = currentDateTime();
    m_deliveryError = errorText;
    if (!m_waitingSince.isValid())
        m_waitingSince = now;
    updateTrayState();
    // Checked at every attempt, and the attempts come every few seconds while calls wait.
    if (m_waitAlerted || m_waitingSince.secsTo(now) < m_alertWaitSecs)
        return;
    m_waitAlerted = true;
    const QString folder = QDir::toNativeSeparators(m_txtDir);
    const qint64 minutes = m_waitingSince.secsTo(now) / 60;
    logMessage(QStringLiteral("Notification: calls have waited %1 minutes for delivery to %2: %3")
                   .arg(QString::number(minutes), folder, errorText),
               where, RKDO::LOG_CRITICAL);
    notify(tr("Chiamate in attesa di consegna da %1 minuti: %2 non le accetta.\n%3")
               .arg(QString::number(minutes), folder, errorText),
           QSystemTrayIcon::Critical);
}

void MainWindow::noteDelivered(bool byRetry)
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    if (!m_waitingSince.isValid())
        return;
    const qint64 minutes = m_waitingSince.secsTo(currentDateTime()) / 60;
    m_waitingSince = QDateTime();
    m_deliveryError.clear();
    updateTrayState();
    // A retry that delivered comes between answers: the status line still says the calls wait.
    if (byRetry && m_ui->lblStatus) {
        const QString now = statusStamp(currentDateTime());
        if (m_trayIcon)
            m_trayIcon->setToolTip(tr("Consegna (%1) riuscita").arg(now));
        setStatus(tr("Consegna (%1) riuscita: le linee in attesa sono state consegnate").arg(now));
    }
    if (!m_waitAlerted)
        return;
    m_waitAlerted = false;
    logMessage(QStringLiteral("Notification: the waiting calls were delivered after %1 minutes").arg(minutes), where,
               RKDO::LOG_INFO);
    notify(tr("Le chiamate in attesa sono state consegnate."), QSystemTrayIcon::Information);
}

QString MainWindow::settingsSaveFailureText() const
{
    return tr("Impostazioni NON salvate in tqc.ini (%1): restano in vigore, nuovo tentativo tra un minuto")
        .arg(m_settingsWdg->lastSaveError());
}

void MainWindow::noteSettingsSaved(bool ok)
{
    const QString where = QString::fromLatin1(Q_FUNC_INFO);
    if (!ok) {
        if (m_ui->lblStatus)
            setStatus(settingsSaveFailureText());
        if (m_settingsSaveFailing)
            return;
        m_settingsSaveFailing = true;
        logMessage(QStringLiteral("Saving tqc.ini FAILED (%1): the settings stay in force for this run, the poll "
                                  "position of calls not yet saved also in quarnCdr.journal; trying again in a minute.")
                       .arg(m_settingsWdg->lastSaveError()),
                   where, RKDO::LOG_CRITICAL);
        notify(settingsSaveFailureText(), QSystemTrayIcon::Critical);
        return;
    }
    if (!m_settingsSaveFailing)
        return;
    m_settingsSaveFailing = false;
    logMessage(QStringLiteral("tqc.ini saved again after failed saves"), where, RKDO::LOG_INFO);
    notify(tr("Impostazioni di nuovo salvate in tqc.ini."), QSystemTrayIcon::Information);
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
                   QString::fromLatin1(Q_FUNC_INFO), RKDO::LOG_WARNING);
    }
    return false;
}

void MainWindow::bringToFront()
{
    logMessage(QStringLiteral("The program was started again for this working folder: window brought to the front"),
               QString::fromLatin1(Q_FUNC_INFO), RKDO::LOG_INFO);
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
    connect(m_pollNowAction, &QAction::triggered, this, &MainWindow::pollNow);
    m_openFolderAction = new QAction(tr("Apri &cartella di consegna"), this);
    connect(m_openFolderAction, &QAction::triggered, this,
            [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(m_txtDir)); });
    m_openLogAction = new QAction(tr("Apri &log"), this);
    connect(m_openLogAction, &QAction::triggered, this, [] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::current().absoluteFilePath(QStringLiteral("tqc_log.txt"))));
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
        m_pollNowAction->setEnabled(readyToPoll() && !pollUnderWay());
        m_openFolderAction->setEnabled(!m_txtDir.isEmpty());
    });
}

bool MainWindow::pollUnderWay() const
{
    if (m_signing || m_answer || m_handOver)
        return true;
    const QList<QNetworkReply *> replies = m_networkManager.findChildren<QNetworkReply *>();
    return std::any_of(replies.cbegin(), replies.cend(), [](const QNetworkReply *r) { return !r->isFinished(); });
}

void MainWindow::pollNow()
{
    if (!readyToPoll() || pollUnderWay())
        return;
    // As after Apply: the timer waits for this poll's answer, which arms it again.
    m_refreshTimer->stop();
    logMessage(QStringLiteral("Poll asked for from the tray menu"), QString::fromLatin1(Q_FUNC_INFO), RKDO::LOG_INFO);
    sendRestApiCommand();
}

void MainWindow::updateTrayState()
{
    const TrayState state = m_waitingSince.isValid() ? TrayState::CallsWaiting
                            : m_failedPolls > 0      ? TrayState::PollsFailing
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
