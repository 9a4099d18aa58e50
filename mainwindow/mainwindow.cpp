#include "mainwindow/mainwindow.h"

#include "poll/controlclient.h"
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

std::function<void(PollCycle &)> &engineHandler()
{
    static std::function<void(PollCycle &)> hook;
    return hook;
}
} // namespace

void MainWindow::setBeforeExit(std::function<void()> hook)
{
    beforeExit() = std::move(hook);
}

void MainWindow::setEngineHandler(std::function<void(PollCycle &)> handler)
{
    engineHandler() = std::move(handler);
}

MainWindow::MainWindow(const QString &address, const QString &username, const QString &password, bool autostart,
                       quint64 interval, QWidget *parent)
    : QMainWindow(parent)
    , m_ui(std::make_unique<Ui_MainWindow>())
{
    // Loads tqc.ini and the credential store.
    m_store = std::make_unique<SettingsStore>();
    m_settingsWdg = new SettingsWdg(m_store.get(), this);
    // Opens the log, checks tqc.ini and finishes what a killed run left half done.
    m_engine = std::make_unique<PollCycle>(*m_store);
    if (engineHandler())
        engineHandler()(*m_engine);
    // The command line wins for the address, the credentials and the interval.
    m_engine->setCommandLine(address, username, password, interval);

    setUpWindow();
    setStatus(m_engine->settingsFileNote().isEmpty() ? tr("Non connesso") : m_engine->settingsFileNote());
    // What the start found out already (calls that could not be delivered) shows from the first moment.
    if (m_engine->callsWaiting() || m_engine->failedPolls() > 0)
        updateTrayState();
    updateStatusPanel();
    m_trayIcon->show();
    watch(m_engine.get());
    // Counted from the first send, not from before it: the first send waits for the tenant's salt, and a minimise
    // that fired meanwhile, before the window was ever shown, would leave it in the task bar.
    connect(m_engine.get(), &PollCycle::unattendedStarted, this,
            [this] { QTimer::singleShot(500, this, &QWidget::showMinimized); });
    connect(m_engine.get(), &PollCycle::configurationNeeded, this, &MainWindow::openConfigurationPanel);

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

void MainWindow::setUpWindow()
{
    Q_INIT_RESOURCE(resources);
    // The program's icon for this window and every dialog, so that the task bar and the window switcher show it.
    QIcon programIcon(QStringLiteral(":/images/TQC.ico"));
    if (programIcon.availableSizes().isEmpty())
        programIcon = QIcon(QStringLiteral(":/images/money.png"));
    QApplication::setWindowIcon(programIcon);

    m_ui->setupUi(this);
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
    connect(this, &QWidget::customContextMenuRequested, this, &MainWindow::openContextMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayIconActivated);
    // A notification names a problem: clicking it shows the window that tells the rest.
    connect(m_trayIcon, &QSystemTrayIcon::messageClicked, this, &MainWindow::showWindow);
}

template <typename Engine> void MainWindow::watch(Engine *engine)
{
    connect(engine, &Engine::statusChanged, this, &MainWindow::setStatus);
    connect(engine, &Engine::toolTipChanged, this, &MainWindow::setToolTip);
    connect(engine, &Engine::notificationRaised, this, [this](const QString &message, bool critical) {
        notify(message, critical ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information);
    });
    connect(engine, &Engine::countersChanged, this, &MainWindow::updateStatusPanel);
    connect(engine, &Engine::conditionsChanged, this, &MainWindow::updateTrayState);
}

template void MainWindow::watch<RemoteEngine>(RemoteEngine *engine);

EngineFigures MainWindow::figures() const
{
    return m_engine ? m_engine->figures(true) : m_remote->figures();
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
    const EngineFigures shown = figures();
    m_ui->lbl_interval->setText(QString::number(shown.intervalSecs / 60));
    m_ui->lbl_Taddress->setText(shown.address);
    m_ui->lbl_LinesCount->setText(QString::number(shown.importedLines));
    m_ui->lblLastCallID->setText(QString::number(shown.lastCallId));
    // Shows the id the next renumbered call will get.
    m_ui->lblReorderCallIDFrom->setText(shown.reorderCallId == 0
                                            ? QStringLiteral("non attivo")
                                            : QStringLiteral("attivo: %1").arg(shown.reorderCallId + 1));
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_remote) {
        // A view ends alone: the engine it shows goes on polling, so there is nothing to confirm.
        event->accept();
        QCoreApplication::quit();
        return;
    }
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
    if (m_engine)
        m_engine->handleRestApiResponse(reply);
}

void MainWindow::sendRestApiCommand()
{
    if (m_engine)
        m_engine->sendRestApiCommand();
}

void MainWindow::copyFile()
{
    if (m_engine)
        m_engine->copyFile();
}

void MainWindow::startRefreshTimer(quint64 sec_interval)
{
    if (m_engine)
        m_engine->startRefreshTimer(sec_interval);
}

bool MainWindow::canSendApi()
{
    return m_engine && m_engine->canSendApi();
}

void MainWindow::logMessage(const QString &message, const QString &location, int priority)
{
    // A view writes no log: the engine it shows has its own.
    if (m_engine)
        m_engine->logMessage(message, location, priority);
}

void MainWindow::logStartRefused(const QString &message)
{
    PollCycle::logStartRefused(message);
}
