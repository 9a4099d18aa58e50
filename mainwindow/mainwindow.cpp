#include "mainwindow/mainwindow.h"
#include "rekordo/rekordo.h"

#include "cdr/cdranswerstream.h"
#include "settings/settingswdg.h"
#include "sigilbox.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDeadlineTimer>
#include <QDir>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkReply>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {
std::function<void()> &beforeExit()
{
    static std::function<void()> hook;
    return hook;
}
} // namespace

void MainWindow::setBeforeExit(std::function<void()> hook)
{
    beforeExit() = std::move(hook);
}

MainWindow::MainWindow(const QString &address, const QString &username, const QString &password, bool autostart,
                       quint64 interval, QWidget *parent)
    : QMainWindow(parent)
    , m_ui(std::make_unique<Ui_MainWindow>())
{
    Q_INIT_RESOURCE(resources);
    // The program's icon for this window and every dialog, so that the task bar and the window switcher show it.
    QIcon programIcon(QStringLiteral(":/images/TQC.ico"));
    if (programIcon.availableSizes().isEmpty())
        programIcon = QIcon(QStringLiteral(":/images/money.png"));
    QApplication::setWindowIcon(programIcon);
    m_authUtils = std::make_unique<Sigilbox>();
    m_refreshTimer = new QTimer(this);

    // Loads tqc.ini and the credential store.
    m_settingsWdg = new SettingsWdg(this);
    watchSettingsStore();

    takeSettings();
    // The command line wins for the address, the credentials and the interval.
    if (!address.isEmpty())
        m_address = address;
    if (!username.isEmpty())
        m_username = username;
    if (!password.isEmpty())
        m_password = password;
    if (interval != 0)
        m_updateInterval = interval;
    setPosition(settingsPosition());

    m_tmpFilePath = QDir::fromNativeSeparators(QDir::tempPath()) + QStringLiteral("/quarnCdr.tmp");

    initLogger();
    checkSettingsFile();
    recoverPollCycle();
    if (!m_settingsWdg->secretStoreProblem().isEmpty())
        logMessage(QStringLiteral("Credential store not available (%1): the stored passwords are not known")
                       .arg(m_settingsWdg->secretStoreProblem()),
                   Q_FUNC_INFO, RKDO::LOG_WARNING);

    m_ui->setupUi(this);
    setStatus(m_settingsFileNote.isEmpty() ? tr("Non connesso") : m_settingsFileNote);
    m_formHeight = maximumHeight();
    m_ui->centralWidget->installEventFilter(this);

    m_settingsAction = new QAction(tr("&Impostazioni"), this);
    connect(m_settingsAction, &QAction::triggered, this, &MainWindow::openConfigurationPanel);
    m_quitAction = new QAction(tr("&Esci"), this);
    connect(m_quitAction, &QAction::triggered, this, &QWidget::close);

    buildTrayMenu();
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setIcon(trayIconFor(m_trayState));
    m_trayIcon->setContextMenu(m_trayMenu);
    // Before the first poll, too, the icon says what it is and what it knows.
    m_trayIcon->setToolTip(tr("TQuarn Connector") + QLatin1Char('\n') + tr("Non connesso"));

    setContextMenuPolicy(Qt::CustomContextMenu);
    updateStatusPanel();
    m_trayIcon->show();

    connect(this, &QWidget::customContextMenuRequested, this, &MainWindow::openContextMenu);
    connect(&m_networkManager, &QNetworkAccessManager::finished, this, &MainWindow::handleRestApiResponse,
            Qt::QueuedConnection);
    connect(m_refreshTimer, &QTimer::timeout, this, &MainWindow::sendRestApiCommand);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayIconActivated);
    // A notification names a problem: clicking it shows the window that tells the rest.
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, &MainWindow::showWindow);

    // The refresh timer is left stopped either way: the first processed
    // answer starts it.
    if (autostart && readyToPoll()) {
        startUnattended();
    } else if (autostart && m_password.isEmpty() && completeButPassword() &&
               !m_settingsWdg->secretStoreProblem().isEmpty()) {
        // At login the credential store may not be unlocked yet: it gets time before the dialog asks. Waiting
        // helps only when the password is all that is missing.
        waitForSecretStore();
    } else {
        openConfigurationPanel();
    }
}

bool MainWindow::readyToPoll() const
{
    return !m_password.isEmpty() && completeButPassword();
}

bool MainWindow::completeButPassword() const
{
    return !m_address.isEmpty() && !m_username.isEmpty() && !m_txtDir.isEmpty() && m_updateInterval >= 1;
}

void MainWindow::startUnattended()
{
    sendRestApiCommand();
    // Counted from here, not from before the send: the first send waits
    // for the tenant's salt, and a minimise that fired meanwhile, before
    // the window was ever shown, would leave it in the task bar.
    QTimer::singleShot(500, this, &QWidget::showMinimized);
}

void MainWindow::waitForSecretStore()
{
    logMessage(QStringLiteral("Unattended start: asking the credential store again for up to %1 s before opening the "
                              "settings dialog")
                   .arg(m_secretStoreWaitMs / 1000),
               Q_FUNC_INFO, RKDO::LOG_INFO);
    auto *retry = new QTimer(this);
    const QDeadlineTimer deadline(m_secretStoreWaitMs);
    connect(retry, &QTimer::timeout, this, [this, retry, deadline] {
        // The user opened the dialog from the tray meanwhile, or polling runs: nothing left to wait for.
        if (m_settingsWdg->isVisible() || m_refreshTimer->isActive()) {
            retry->deleteLater();
            return;
        }
        const bool answered = m_settingsWdg->reloadSecrets();
        if (!answered && !deadline.hasExpired())
            return;
        retry->deleteLater();
        m_password = m_settingsWdg->password();
        m_privacyPassword = m_settingsWdg->privacyPassword();
        if (answered && readyToPoll()) {
            logMessage(QStringLiteral("The credential store answered: polling starts"), Q_FUNC_INFO, RKDO::LOG_INFO);
            startUnattended();
            return;
        }
        logMessage(answered ? QStringLiteral("The credential store holds no password: opening the settings dialog")
                            : QStringLiteral("The credential store did not answer (%1): opening the settings dialog")
                                  .arg(m_settingsWdg->secretStoreProblem()),
                   Q_FUNC_INFO, RKDO::LOG_WARNING);
        openConfigurationPanel();
    });
    retry->start(m_secretStoreRetryMs);
}

MainWindow::~MainWindow()
{
    // A hand-over under way ends and is recorded; nothing more is started.
    if (m_handOver) {
        m_handOver->then = nullptr;
        // A long hand-over stops at its next piece, with its progress recorded: the next start goes on from there.
        m_spool->requestStop();
        settleHandOver();
        if (m_copyRetryTimer)
            m_copyRetryTimer->stop();
    }
}

void MainWindow::updateStatusPanel()
{
    m_ui->lbl_interval->setText(QString::number(m_updateInterval / 60));
    m_ui->lbl_Taddress->setText(m_address);
    m_ui->lbl_LinesCount->setText(QString::number(m_importedLines));
    m_ui->lblLastCallID->setText(QString::number(m_lastCallId));
    // Shows the id the next renumbered call will get.
    m_ui->lblReorderCallIDFrom->setText(m_reorderCallId == 0 ? QStringLiteral("non attivo")
                                                             : QStringLiteral("attivo: %1").arg(m_reorderCallId + 1));
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QMessageBox question(QMessageBox::Question, tr("Conferma la chiusura dell'applicazione"),
                         tr("Si è sicuri di chiudere l'applicazione?"), QMessageBox::Yes | QMessageBox::No, this);
    // Asked while the window is hidden in the tray, the box is the last visible
    // window: answering No must not end the program.
    question.setAttribute(Qt::WA_QuitOnClose, false);
    if (question.exec() != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    event->accept();
    // A hand-over under way ends and is recorded first, as at the end of the event loop: cut off half way, the
    // next start would have to settle it. Then the locks go, so that no start after this one finds them held.
    if (m_handOver) {
        m_handOver->then = nullptr;
        settleHandOver();
    }
    if (beforeExit())
        beforeExit()();
    // The poll position was saved after the last completed answer and every
    // log entry reaches its file when it is finished, so only stdio buffers
    // are pending. _Exit rather than exit: static destructors would tear down
    // parts of the framework under the still living application object.
    std::fflush(nullptr);
    std::_Exit(0);
}

void MainWindow::changeEvent(QEvent *event)
{
    if (event->type() != QEvent::WindowStateChange) {
        QMainWindow::changeEvent(event);
        return;
    }
    // Minimised means gone to the tray: hide it, so it leaves the task bar. Without a tray nothing could
    // bring a hidden window back: it stays minimised in the task bar.
    if (isMinimized()) {
        if (trayHoldsWindow())
            QTimer::singleShot(100, this, &QWidget::hide);
        else
            QMainWindow::changeEvent(event);
    } else
        QTimer::singleShot(100, this, &QWidget::show);
}

void MainWindow::openContextMenu(const QPoint &)
{
    m_trayMenu->exec(QCursor::pos());
}

void MainWindow::trayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::Trigger)
        return;
    showNormal();
    activateWindow();
}
