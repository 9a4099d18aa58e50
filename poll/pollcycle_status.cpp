/*
 * Turns the outcomes of polls, deliveries and settings saves into a status line, a tooltip, log
 * entries and notifications. The three conditions are tracked apart: a streak of failed polls,
 * calls waiting since a given time, and failing saves. Each has a flag that lets one notification
 * out when the condition becomes an alert and one more, followed by notificationCleared, when it
 * ends. The status after an answer is put together from the delivery and save state, so those
 * outcomes have to be noted before showAnswerDone runs. The last texts and counters stay in
 * members, from which figures() builds a snapshot on request.
 */
#include "poll/loglocations.h"
#include "poll/pollcycle.h"
#include "rekordo/rekordo.h"

#include "sigilbox.h"

#include <QDir>
#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>

// What the user is told about the poll cycle: the status line and the tooltip after each answer, and notifications
// when polls keep failing or calls keep waiting for delivery. A billing feed that fails quietly is found out only
// when the bill is wrong. The texts are made here, once, for the window and for a run without one.

namespace {
QString statusStamp(const QDateTime &now)
{
    return now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// On a signed request whose tenant salt could not be had: the exchange's HTTP status for the salt (0: none came).
const auto SaltStatusAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 3);
} // namespace

// Runs after signing has left no authentication header and before the request is sent: the reply
// carries a copy of the request, so an attribute set later would not reach pollFailureAdvice.
void PollCycle::noteSaltFailure(QNetworkRequest &request, const QString &tenant, const QHostAddress &host)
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
               QString::fromLatin1(LogLocation::SendRestApiCommand), RKDO::LOG_CRITICAL);
    // Set even when the status is 0: that the attribute exists marks the salt as missing, and its
    // value only tells how the exchange answered. A 404 leads to the advice about an unknown
    // tenant, a 500 or a 0 to the general one about the salt.
    request.setAttribute(SaltStatusAttribute, status);
}

// Gives an empty string for errors that have no particular remedy, so a caller must be ready for
// no advice.
QString PollCycle::pollFailureAdvice(const QNetworkReply &reply) const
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
        // Reached when no salt failure was recorded on the request.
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
    // Qt ends a request that exceeds its transfer time-out with OperationCanceledError, hence the
    // same advice as for TimeoutError.
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return tr("Il centralino non ha risposto in tempo: controllare la rete e che il centralino sia in funzione.");
    // The error for a request without a URL, which is how prepareCdrRequest leaves one whose
    // address is not usable.
    case QNetworkReply::ProtocolUnknownError:
        return tr("Indirizzo del centralino non valido: indicare solo il nome o l'indirizzo IP, senza http://, "
                  "porta o percorso.");
    default:
        return QString();
    }
}

// An answer ends the streak of failed polls even when its calls could not be delivered: the
// exchange did its part, and the waiting calls are alerted on separately.
void PollCycle::showAnswerDone(quint64 lines)
{
    m_sinceLastPoll.start();
    m_lastPollError.clear();
    notePollSucceeded();
    const QString now = statusStamp(currentDateTime());
    // A failed save of tqc.ini stays in view until a save succeeds.
    const QString saveNote = m_settingsSaveFailing ? settingsSaveFailureText() : QString();
    if (m_waitingSince.isValid()) {
        // The exchange answered, but the calls are not in quarnCdr.txt yet: that is not a success. The first line
        // says so on its own.
        const QString advice = deliveryAdvice();
        setToolTip(tr("Ultimo agg. (%1) consegna NON riuscita").arg(now) + QLatin1Char('\n') + advice);
        setStatus(tr("Ultimo agg. (%1) consegna NON riuscita\n%2 linee importate, in attesa di consegna: %3")
                      .arg(now, QString::number(lines), m_deliveryError),
                  saveNote.isEmpty() ? advice : advice + QLatin1Char('\n') + saveNote);
        return;
    }
    setToolTip(tr("Ultimo agg. (%1) riuscito").arg(now));
    setStatus(tr("Ultimo agg. (%1) riuscito: %2 linee importate").arg(now, QString::number(lines)), saveNote);
}

QString PollCycle::deliveryAdvice() const
{
    return tr("La cartella di consegna non accetta le chiamate: controllare che esista e che sia scrivibile, oppure "
              "sceglierne un'altra nelle impostazioni. Nuovo tentativo ogni 5 secondi.");
}

// With m_alertFailedPolls at 3, the first two failures are only counted, the third notifies, and
// the fourth and later stay silent until a poll succeeds.
void PollCycle::notePollFailed(const QString &errorText)
{
    const QString where = QString::fromLatin1(LogLocation::NotePollFailed);
    ++m_failedPolls;
    emit conditionsChanged();
    if (m_failuresAlerted || m_failedPolls < m_alertFailedPolls)
        return;
    m_failuresAlerted = true;
    logMessage(
        QStringLiteral("Notification: %1 polls in a row failed; the last one: %2").arg(m_failedPolls).arg(errorText),
        where, RKDO::LOG_CRITICAL);
    notify(tr("Le ultime %1 richieste al centralino non sono riuscite:\n%2").arg(m_failedPolls).arg(errorText), true);
}

void PollCycle::notePollSucceeded()
{
    const QString where = QString::fromLatin1(LogLocation::NotePollSucceeded);
    // Kept for the log text, since the counter is reset before the message is written.
    const int failed = m_failedPolls;
    m_failedPolls = 0;
    emit conditionsChanged();
    // A streak that ended below the limit was never announced, so its end is not announced either.
    if (!m_failuresAlerted)
        return;
    m_failuresAlerted = false;
    logMessage(QStringLiteral("Notification: polls succeed again after %1 failed in a row").arg(failed), where,
               RKDO::LOG_INFO);
    notify(tr("Le richieste al centralino riescono di nuovo."), false);
    emit notificationCleared();
}

// The first failure starts the wait and later ones leave its start alone, while the error text is
// always the latest. With m_alertWaitSecs at 600 and a first failure at 10:00:00, an attempt at
// 10:09:58 stays silent and one at 10:10:03 notifies, giving 603 / 60 = 10 minutes.
void PollCycle::noteDeliveryFailed(const QString &errorText)
{
    const QString where = QString::fromLatin1(LogLocation::NoteDeliveryFailed);
    const QDateTime now = currentDateTime();
    m_deliveryError = errorText;
    if (!m_waitingSince.isValid())
        m_waitingSince = now;
    emit conditionsChanged();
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
           true);
}

// Does nothing when no calls were waiting, so it can follow any successful delivery.
void PollCycle::noteDelivered(bool byRetry)
{
    const QString where = QString::fromLatin1(LogLocation::NoteDelivered);
    if (!m_waitingSince.isValid())
        return;
    // Has to be computed before m_waitingSince is cleared, because an invalid start time gives no
    // duration.
    const qint64 minutes = m_waitingSince.secsTo(currentDateTime()) / 60;
    m_waitingSince = QDateTime();
    m_deliveryError.clear();
    emit conditionsChanged();
    // A retry that delivered comes between answers: the status line still says the calls wait.
    if (byRetry) {
        const QString now = statusStamp(currentDateTime());
        setToolTip(tr("Consegna (%1) riuscita").arg(now));
        setStatus(tr("Consegna (%1) riuscita: le linee in attesa sono state consegnate").arg(now));
    }
    if (!m_waitAlerted)
        return;
    m_waitAlerted = false;
    logMessage(QStringLiteral("Notification: the waiting calls were delivered after %1 minutes").arg(minutes), where,
               RKDO::LOG_INFO);
    notify(tr("Le chiamate in attesa sono state consegnate."), false);
    emit notificationCleared();
}

QString PollCycle::settingsSaveFailureText() const
{
    return tr("Impostazioni NON salvate in tqc.ini (%1): restano in vigore, nuovo tentativo tra un minuto")
        .arg(m_store.lastSaveError());
}

// The status line is renewed at every failed save, as other messages may have replaced it; the log
// entry and the notification come only with the first failure of a row.
void PollCycle::noteSettingsSaved(bool ok)
{
    const QString where = QString::fromLatin1(LogLocation::NoteSettingsSaved);
    if (!ok) {
        setStatus(settingsSaveFailureText());
        if (m_settingsSaveFailing)
            return;
        m_settingsSaveFailing = true;
        logMessage(QStringLiteral("Saving tqc.ini FAILED (%1): the settings stay in force for this run, the poll "
                                  "position of calls not yet saved also in quarnCdr.journal; trying again in a minute.")
                       .arg(m_store.lastSaveError()),
                   where, RKDO::LOG_CRITICAL);
        notify(settingsSaveFailureText(), true);
        return;
    }
    if (!m_settingsSaveFailing)
        return;
    m_settingsSaveFailing = false;
    logMessage(QStringLiteral("tqc.ini saved again after failed saves"), where, RKDO::LOG_INFO);
    notify(tr("Impostazioni di nuovo salvate in tqc.ini."), false);
    emit notificationCleared();
}

void PollCycle::setStatus(const QString &text, const QString &reason)
{
    m_statusText = text;
    m_statusReason = reason;
    emit statusChanged(text, reason);
}

void PollCycle::setToolTip(const QString &text)
{
    m_toolTip = text;
    emit toolTipChanged(text);
}

// The retry timer may not exist yet and is checked for null; the refresh timer is not, so it must
// have been created before this is called.
bool PollCycle::polling() const
{
    return m_refreshTimer->isActive() || pollUnderWay() || (m_copyRetryTimer && m_copyRetryTimer->isActive());
}

EngineFigures PollCycle::figures(bool window) const
{
    EngineFigures f;
    f.address = m_address;
    f.intervalSecs = m_updateInterval;
    f.importedLines = m_poll.importedLines;
    f.lastCallId = m_poll.lastCallId;
    f.reorderCallId = m_poll.reorderCallId;
    f.txtDir = m_txtDir;
    f.status = m_statusText;
    f.reason = m_statusReason;
    f.toolTip = m_toolTip;
    f.polling = polling();
    f.callsWaiting = callsWaiting();
    // A clock set back during the wait would give a negative time: waiting since 10:00:00 with the
    // clock now at 09:59:30 is -30, reported as 0.
    f.waitingSecs = f.callsWaiting ? qMax<qint64>(0, m_waitingSince.secsTo(currentDateTime())) : 0;
    f.deliveryError = m_deliveryError;
    f.failedPolls = m_failedPolls;
    // The last error is reported only while the streak lasts.
    f.lastPollError = m_failedPolls > 0 ? m_lastPollError : QString();
    // -1 means the timer was never started, as distinct from 0, less than a second ago; 2500 ms
    // gives 2.
    f.lastPollAgeSecs = m_sinceLastPoll.isValid() ? m_sinceLastPoll.elapsed() / 1000 : -1;
    f.runningSecs = m_running.elapsed() / 1000;
    f.undeliveredCalls = m_undeliveredLines;
    f.deliveredCalls = m_deliveredLines;
    f.alertFailedPolls = m_alertFailedPolls;
    f.alertWaitSecs = m_alertWaitSecs;
    f.window = window;
    f.folder = QDir::currentPath();
    f.version = QStringLiteral(TQC_VERSION);
    return f;
}

// Filters nothing: the callers hold the flags that keep a lasting condition from being announced
// again.
void PollCycle::notify(const QString &message, bool critical)
{
    emit notificationRaised(message, critical);
}
