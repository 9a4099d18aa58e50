#include "poll/pollcycle.h"

#include "cdr/cdranswerstream.h"
#include "poll/loglocations.h"
#include "rekordo/rekordo.h"
#include "sigilbox.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

#include <algorithm>

PollCycle::PollCycle(SettingsStore &store, QObject *parent)
    : QObject(parent)
    , m_store(store)
{
    qRegisterMetaType<CdrPosition>();
    m_running.start();
    m_authUtils = std::make_unique<Sigilbox>();
    m_refreshTimer = new QTimer(this);
    watchSettingsStore();
    takeSettings();
    setPosition(settingsPosition());
    m_tmpFilePath = QDir::fromNativeSeparators(QDir::tempPath()) + QStringLiteral("/quarnCdr.tmp");
    openSpool();

    initLogger();
    checkSettingsFile();
    recoverPollCycle();
    if (!m_store.secretStoreProblem().isEmpty())
        logMessage(QStringLiteral("Credential store not available (%1): the stored passwords are not known")
                       .arg(m_store.secretStoreProblem()),
                   LogLocation::Constructor, RKDO::LOG_WARNING);

    connect(&m_networkManager, &QNetworkAccessManager::finished, this, &PollCycle::handleRestApiResponse,
            Qt::QueuedConnection);
    connect(m_refreshTimer, &QTimer::timeout, this, &PollCycle::sendRestApiCommand);
}

PollCycle::~PollCycle()
{
    shutDown();
}

void PollCycle::shutDown()
{
    m_shutDown = true;
    if (m_copyRetryTimer)
        m_copyRetryTimer->stop();
    m_refreshTimer->stop();
    if (!m_handOver)
        return;
    // A hand-over under way ends and is recorded; nothing more is started. A long one stops at its next piece, with
    // its progress recorded: the next start goes on from there.
    m_handOver->then.clear();
    m_copyAfterHandOver = false;
    m_spool->requestStop();
    waitForHandOver();
    if (m_copyRetryTimer)
        m_copyRetryTimer->stop();
}

void PollCycle::finishBeforeExit()
{
    // Cut off half way, the next start would have to settle it: it ends and is recorded first.
    if (!m_handOver)
        return;
    m_handOver->then.clear();
    m_copyAfterHandOver = false;
    waitForHandOver();
}

void PollCycle::setCommandLine(const QString &address, const QString &username, const QString &password,
                               quint64 interval)
{
    if (!address.isEmpty())
        m_address = address;
    if (!username.isEmpty())
        m_username = username;
    if (!password.isEmpty())
        m_password = m_commandLinePassword = password;
    if (interval != 0)
        m_updateInterval = interval;
    emit countersChanged();
}

QStringList PollCycle::missingConfiguration() const
{
    QStringList missing;
    if (m_address.isEmpty())
        missing << QStringLiteral("address");
    if (m_username.isEmpty())
        missing << QStringLiteral("user name");
    if (m_password.isEmpty())
        missing << QStringLiteral("password");
    if (m_txtDir.isEmpty())
        missing << QStringLiteral("delivery folder");
    if (m_updateInterval < 1)
        missing << QStringLiteral("interval");
    return missing;
}

bool PollCycle::readyToPoll() const
{
    return !m_password.isEmpty() && completeButPassword();
}

bool PollCycle::completeButPassword() const
{
    return !m_address.isEmpty() && !m_username.isEmpty() && !m_txtDir.isEmpty() && m_updateInterval >= 1;
}

bool PollCycle::waitsForSecretStore() const
{
    return m_password.isEmpty() && completeButPassword() && !m_store.secretStoreProblem().isEmpty();
}

void PollCycle::start()
{
    sendRestApiCommand();
    emit unattendedStarted();
}

void PollCycle::waitForSecretStore()
{
    const QString where = QString::fromLatin1(LogLocation::WaitForSecretStore);
    logMessage(QStringLiteral("Unattended start: asking the credential store again for up to %1 s before opening the "
                              "settings dialog")
                   .arg(m_secretStoreWaitMs / 1000),
               where, RKDO::LOG_INFO);
    auto *retry = new QTimer(this);
    const QDeadlineTimer deadline(m_secretStoreWaitMs);
    connect(retry, &QTimer::timeout, this, [this, retry, deadline, where] {
        // The user opened the dialog meanwhile, or polling runs: nothing left to wait for.
        if (m_configurationOpen || m_refreshTimer->isActive()) {
            retry->deleteLater();
            return;
        }
        const bool answered = m_store.reloadSecrets();
        if (!answered && !deadline.hasExpired())
            return;
        retry->deleteLater();
        m_password = m_store.password();
        m_privacyPassword = m_store.privacyPassword();
        if (answered && readyToPoll()) {
            logMessage(QStringLiteral("The credential store answered: polling starts"), where, RKDO::LOG_INFO);
            start();
            return;
        }
        logMessage(answered ? QStringLiteral("The credential store holds no password: opening the settings dialog")
                            : QStringLiteral("The credential store did not answer (%1): opening the settings dialog")
                                  .arg(m_store.secretStoreProblem()),
                   where, RKDO::LOG_WARNING);
        emit configurationNeeded();
    });
    retry->start(m_secretStoreRetryMs);
}

void PollCycle::watchSettingsStore()
{
    // tqc.ini's bytes changed: the journal must know them, or a restart takes them for an edit from outside.
    connect(&m_store, &SettingsStore::saved, this, [this] { noteSettingsSaved(noteSavedPosition()); });
    connect(&m_store, &SettingsStore::secretRefused, this, [this](const QString &message) {
        logMessage(message, QString::fromLatin1(LogLocation::WatchSettingsStore), RKDO::LOG_CRITICAL);
        setStatus(tr("Password non salvata nel portachiavi di sistema: resta valida fino alla chiusura, nuovo "
                     "tentativo tra un minuto"));
    });
}

void PollCycle::takeSettings()
{
    m_address = m_store.address();
    m_username = m_store.username();
    // A password that came from the command line or the service's credential is never in the store: settings
    // applied without a new password keep it.
    m_password = m_store.password().isEmpty() ? m_commandLinePassword : m_store.password();
    // A privacy password changed in the dialog must reach the next request, not only the next start.
    m_privacyPassword = m_store.privacyPassword();
    m_updateInterval = m_store.updateInterval();
    m_callLimit = m_store.callLimit();
    m_txtDir = m_store.txtDir();
    m_exclLocal = m_store.exclLocal();
    m_exclIncoming = m_store.exclIncoming();
    m_exclOutcoming = m_store.exclOutcoming();
}

void PollCycle::configurationClosed(bool accepted, const CdrPosition &shown)
{
    // A hand-over that started while the dialog was open ends before the settings move anything.
    if (m_handOver) {
        afterHandOver([this, accepted, shown] { configurationClosed(accepted, shown); });
        return;
    }
    if (!accepted) {
        // A running cycle is left alone; a cycle that never started (or stopped) starts now when the settings
        // allow it.
        if (canSendApi())
            sendRestApiCommand();
        return;
    }
    const QString where = QString::fromLatin1(LogLocation::OpenConfigurationPanel);
    m_refreshTimer->stop();
    logMessage(QStringLiteral("Refresh timer stopped"), where, RKDO::LOG_INFO);

    takeSettings();
    // A kept-alive HTTPS connection was accepted under the pin in force when it was made: a new pin (or HTTPS
    // turned on or off) starts from new connections. A request under way then fails and is asked for again.
    if (m_tlsInForce != tlsSettingsText())
        m_networkManager.clearConnectionCache();
    // The position is one record. Edited in any field, the dialog's whole position wins (a re-import), also over
    // calls waiting for delivery, which then reach tqc.ini with it. Left as shown, the newer one stays: the position
    // in memory when polls had moved it past what the form showed (going back would fetch and deliver those calls
    // again).
    const SettingsStore::ProgressEdits edits = m_store.lastProgressEdits();
    const bool edited = edits.lastCallId || edits.reorderCallId || edits.fromDate;
    if (edited || currentPosition() == shown)
        setPosition(settingsPosition());
    if (edited) {
        ++m_positionEpoch;
        noteSavedPosition();
        spool().restartFrom(currentPosition());
        m_undeliveredLines = 0; // set aside, asked for again from the edited position
    }
    emit countersChanged();

    const auto flag = [](bool value) {
        return value ? QStringLiteral("1") : QStringLiteral("0");
    };
    const QStringList entries = {
        QStringLiteral("Settings updated --------"),
        QStringLiteral("-> TrelviaPBX IP:") + m_address,
        QStringLiteral("-> TrelviaPBX Username: ") + m_username,
        QStringLiteral("-> Refresh rate (secs): ") + QString::number(m_updateInterval),
        QStringLiteral("-> Call limit: ") + QString::number(m_callLimit),
        QStringLiteral("-> Quarn file path: ") + m_txtDir,
        QStringLiteral("-> From date: ") + m_poll.fromDate.toString(QStringLiteral("yyyy-MM-dd")),
        QStringLiteral("-> Last CallID: ") + QString::number(m_poll.lastCallId),
        m_poll.reorderCallId == 0 ? QStringLiteral("-> No reorder call id")
                                  : QStringLiteral("-> Reorder call id from %1").arg(m_poll.reorderCallId),
        QStringLiteral("-> ExclInternal: ") + flag(m_exclLocal),
        QStringLiteral("-> ExclIncoming: ") + flag(m_exclIncoming),
        QStringLiteral("-> ExclOutcoming: ") + flag(m_exclOutcoming),
    };
    for (const QString &entry : entries)
        logMessage(entry, where, RKDO::LOG_INFO);

    // The timer stays stopped: the answer to this poll re-arms it with the new interval.
    sendRestApiCommand();
}

bool PollCycle::pollUnderWay() const
{
    if (m_signing || m_answer || m_handOver)
        return true;
    const QList<QNetworkReply *> replies = m_networkManager.findChildren<QNetworkReply *>();
    return std::any_of(replies.cbegin(), replies.cend(), [](const QNetworkReply *r) { return !r->isFinished(); });
}

void PollCycle::pollNow()
{
    if (!readyToPoll() || pollUnderWay())
        return;
    // As after Apply: the timer waits for this poll's answer, which arms it again.
    m_refreshTimer->stop();
    logMessage(QStringLiteral("Poll asked for from the tray menu"), LogLocation::PollNow, RKDO::LOG_INFO);
    sendRestApiCommand();
}
