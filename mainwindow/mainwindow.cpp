#include "mainwindow/mainwindow.h"

#include "poll/pollcycle.h"
#include "settings/settingswdg.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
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
    // Loads tqc.ini and the credential store.
    m_store = std::make_unique<SettingsStore>();
    m_settingsWdg = new SettingsWdg(m_store.get(), this);
    // Opens the log, checks tqc.ini and finishes what a killed run left half done.
    m_engine = std::make_unique<PollCycle>(*m_store);
    // The command line wins for the address, the credentials and the interval.
    m_engine->setCommandLine(address, username, password, interval);

    m_ui->setupUi(this);
    setStatus(m_engine->settingsFileNote().isEmpty() ? tr("Non connesso") : m_engine->settingsFileNote());
    m_formHeight = maximumHeight();
    m_ui->centralWidget->installEventFilter(this);

    m_settingsAction = new QAction(tr("&Impostazioni"), this);
    connect(m_settingsAction, &QAction::triggered, this, &MainWindow::openConfigurationPanel);
    m_quitAction = new QAction(tr("&Esci"), this);
    connect(m_quitAction, &QAction::triggered, this, &QWidget::close);

    buildTrayMenu();
    // What the start found out already (calls that could not be delivered) shows from the first moment.
    if (m_engine->callsWaiting() || m_engine->failedPolls() > 0)
        updateTrayState();
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setIcon(trayIconFor(m_trayState));
    m_trayIcon->setContextMenu(m_trayMenu);
    // Before the first poll, too, the icon says what it is and what it knows.
    m_trayIcon->setToolTip(tr("TQuarn Connector") + QLatin1Char('\n') + tr("Non connesso"));

    setContextMenuPolicy(Qt::CustomContextMenu);
    updateStatusPanel();
    m_trayIcon->show();

    connect(this, &QWidget::customContextMenuRequested, this, &MainWindow::openContextMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayIconActivated);
    // A notification names a problem: clicking it shows the window that tells the rest.
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, &MainWindow::showWindow);
    watchEngine();

    // The refresh timer is left stopped either way: the first processed
    // answer starts it.
    if (autostart && m_engine->readyToPoll()) {
        m_engine->start();
    } else if (autostart && m_engine->waitsForSecretStore()) {
        // At login the credential store may not be unlocked yet: it gets time before the dialog asks. Waiting
        // helps only when the password is all that is missing.
        m_engine->waitForSecretStore();
    } else {
        openConfigurationPanel();
    }
}

void MainWindow::watchEngine()
{
    connect(m_engine.get(), &PollCycle::statusChanged, this, &MainWindow::setStatus);
    connect(m_engine.get(), &PollCycle::toolTipChanged, this, &MainWindow::setToolTip);
    connect(m_engine.get(), &PollCycle::notificationRaised, this, [this](const QString &message, bool critical) {
        notify(message, critical ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information);
    });
    connect(m_engine.get(), &PollCycle::countersChanged, this, &MainWindow::updateStatusPanel);
    connect(m_engine.get(), &PollCycle::conditionsChanged, this, &MainWindow::updateTrayState);
    // Counted from the first send, not from before it: the first send waits for the tenant's salt, and a minimise
    // that fired meanwhile, before the window was ever shown, would leave it in the task bar.
    connect(m_engine.get(), &PollCycle::unattendedStarted, this,
            [this] { QTimer::singleShot(500, this, &QWidget::showMinimized); });
    connect(m_engine.get(), &PollCycle::configurationNeeded, this, &MainWindow::openConfigurationPanel);
}

MainWindow::~MainWindow()
{
    // The engine goes first: a hand-over under way ends and is recorded; nothing more is started. The dialog, which
    // edits the store, goes before the store.
    m_engine.reset();
    delete m_settingsWdg;
}

void MainWindow::updateStatusPanel()
{
    const CdrPollState &poll = m_engine->pollState();
    m_ui->lbl_interval->setText(QString::number(m_engine->updateInterval() / 60));
    m_ui->lbl_Taddress->setText(m_engine->address());
    m_ui->lbl_LinesCount->setText(QString::number(poll.importedLines));
    m_ui->lblLastCallID->setText(QString::number(poll.lastCallId));
    // Shows the id the next renumbered call will get.
    m_ui->lblReorderCallIDFrom->setText(poll.reorderCallId == 0
                                            ? QStringLiteral("non attivo")
                                            : QStringLiteral("attivo: %1").arg(poll.reorderCallId + 1));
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
    // A hand-over under way ends and is recorded first: cut off half way, the next start would have to settle it.
    // Then the locks go, so that no start after this one finds them held.
    m_engine->finishBeforeExit();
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

// The slots of one poll keep their names; the engine runs them.
void MainWindow::handleRestApiResponse(QNetworkReply *reply)
{
    m_engine->handleRestApiResponse(reply);
}

void MainWindow::sendRestApiCommand()
{
    m_engine->sendRestApiCommand();
}

void MainWindow::copyFile()
{
    m_engine->copyFile();
}

void MainWindow::startRefreshTimer(quint64 sec_interval)
{
    m_engine->startRefreshTimer(sec_interval);
}

bool MainWindow::canSendApi()
{
    return m_engine->canSendApi();
}

void MainWindow::logMessage(const QString &message, const QString &location, int priority)
{
    m_engine->logMessage(message, location, priority);
}

void MainWindow::logStartRefused(const QString &message)
{
    PollCycle::logStartRefused(message);
}
