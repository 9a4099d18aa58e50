/*
 * Asks a connector over its local control socket, in two ways. The free function opens a
 * connection for one question, blocks until an answer, an error or the deadline, and drops the
 * connection. RemoteEngine keeps a connection open on the event loop: once connected it
 * subscribes, readEvents takes the messages apart, and take or lose turns them into signals. The
 * stored figures double as the connected state, so a socket that is open but has not yet delivered
 * figures counts as not connected.
 */
#include "poll/controlclient.h"

#include "poll/controlprotocol.h"
#include "poll/peeraccess.h"

#include <QDeadlineTimer>

namespace ControlClient {

namespace {

int remaining(const QDeadlineTimer &deadline)
{
    // Never 0 or negative: Qt's waitFor functions take -1 as no limit. With 0 ms left the wait is
    // 1 ms, with 5000 left it is 5000.
    return int(qBound<qint64>(1, deadline.remainingTime(), 600000));
}

// Sets noEngine only where nothing listens: no such socket, or one that refuses. Denied access
// leaves it false, since something may well run there.
QString connectFailure(const QLocalSocket &socket, bool *noEngine)
{
    switch (socket.error()) {
    case QLocalSocket::ServerNotFoundError:
    case QLocalSocket::ConnectionRefusedError:
        *noEngine = true;
        return QStringLiteral("no connector runs there");
    case QLocalSocket::SocketAccessError:
        return QStringLiteral("this user may not reach it (%1)").arg(socket.errorString());
    default:
        return socket.errorString();
    }
}

} // namespace

Reply request(const QString &name, const QJsonObject &request, int timeoutMs)
{
    Reply reply;
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(remaining(deadline))) {
        reply.error = connectFailure(socket, &reply.noEngine);
        return reply;
    }
    QString why;
    // Checked before anything is written, because a request can carry passwords (see
    // applyRemotely).
    if (!PeerAccess::serverTrusted(socket, &why)) {
        reply.error = QStringLiteral("whoever listens there is not a connector of this machine's (%1)").arg(why);
        return reply;
    }
    socket.write(ControlProtocol::encode(request));
    // A failed wait just ends this loop; the reading below then finds the closed connection or the
    // expired deadline and reports it.
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(remaining(deadline))) {
    }
    // Reads before it waits, as the answer may have arrived during the writing. Neither message
    // nor problem means that more bytes are needed.
    for (;;) {
        const ControlProtocol::Reading reading = ControlProtocol::readMessage(socket);
        if (reading.message) {
            reply.message = reading.message;
            return reply;
        }
        if (!reading.problem.isEmpty()) {
            reply.error = QStringLiteral("the answer is malformed: %1").arg(reading.problem);
            return reply;
        }
        if (deadline.hasExpired()) {
            // Divided as a floating-point number, so 1500 ms reads as 1.5 s.
            reply.error = QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000.0);
            return reply;
        }
        if (!socket.waitForReadyRead(remaining(deadline))) {
            if (socket.state() != QLocalSocket::ConnectedState && socket.bytesAvailable() == 0) {
                // Closed without a word: what an engine does to a peer it does not let in.
                reply.error = QStringLiteral("it closed the connection without an answer (is this user allowed?)");
                return reply;
            }
            if (deadline.hasExpired()) {
                reply.error = QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000.0);
                return reply;
            }
        }
    }
}

} // namespace ControlClient

RemoteEngine::RemoteEngine(const QString &socketName, QObject *parent)
    : QObject(parent)
    , m_name(socketName)
{
    // One attempt per start: lose arms the timer again after each failure.
    m_retry.setSingleShot(true);
    m_retry.setInterval(3000);
    connect(&m_retry, &QTimer::timeout, this, &RemoteEngine::connectNow);
    connect(&m_socket, &QLocalSocket::connected, this, [this] {
        QString why;
        if (!PeerAccess::serverTrusted(m_socket, &why)) {
            m_socket.abort();
            lose(QStringLiteral("whoever listens there is not a connector of this machine's (%1)").arg(why));
            return;
        }
        m_socket.write(ControlProtocol::encode({{QStringLiteral("op"), QStringLiteral("subscribe")}}));
    });
    connect(&m_socket, &QLocalSocket::readyRead, this, &RemoteEngine::readEvents);
    connect(&m_socket, &QLocalSocket::disconnected, this,
            [this] { lose(QStringLiteral("the connector closed the connection")); });
    // Also covers failed connection attempts, which emit no disconnected signal.
    connect(&m_socket, QOverload<QLocalSocket::LocalSocketError>::of(&QLocalSocket::errorOccurred), this,
            [this](QLocalSocket::LocalSocketError error) {
                if (error == QLocalSocket::PeerClosedError)
                    return; // told by disconnected
                lose(m_socket.errorString());
            });
}

RemoteEngine::~RemoteEngine()
{
    // Silenced first, or the abort could reach lose and emit signals from an object that is being
    // destroyed.
    m_socket.blockSignals(true);
    m_socket.abort();
}

void RemoteEngine::start()
{
    connectNow();
}

void RemoteEngine::connectNow()
{
    // An attempt under way or a live connection is left alone. A retry thus needs the socket
    // unconnected, which is why the failure paths abort it.
    if (m_socket.state() != QLocalSocket::UnconnectedState)
        return;
    m_socket.connectToServer(m_name);
}

// Without a connection the request is dropped, not kept for later.
void RemoteEngine::pollNow()
{
    if (m_socket.state() == QLocalSocket::ConnectedState)
        m_socket.write(ControlProtocol::encode({{QStringLiteral("op"), QStringLiteral("poll")}}));
}

ControlClient::Reply RemoteEngine::request(const QJsonObject &message, int timeoutMs) const
{
    // On a separate connection, so the answer cannot mix with the followed events.
    return ControlClient::request(m_name, message, timeoutMs);
}

void RemoteEngine::readEvents()
{
    // One readyRead can stand for several messages, so it reads until none is complete; a partial
    // one waits for the next signal.
    for (;;) {
        const ControlProtocol::Reading reading = ControlProtocol::readMessage(m_socket);
        if (!reading.message) {
            if (!reading.problem.isEmpty()) {
                m_socket.abort();
                lose(QStringLiteral("the connector sent a malformed message: %1").arg(reading.problem));
            }
            return;
        }
        const QJsonObject &message = *reading.message;
        const QString event = message.value(QStringLiteral("event")).toString();
        const QString re = message.value(QStringLiteral("re")).toString();
        if (re == QLatin1String("subscribe") && !message.value(QStringLiteral("ok")).toBool()) {
            // The engine is still starting: it is asked again shortly.
            m_socket.abort();
            lose(QStringLiteral("the connector is not ready: %1")
                     .arg(message.value(QStringLiteral("error")).toString()));
            return;
        }
        // The answer to subscribe carries figures too, and these first ones make the view
        // connected.
        if (event == QLatin1String("figures") || re == QLatin1String("subscribe")) {
            QString problem;
            const std::optional<EngineFigures> figures =
                EngineFigures::fromJson(message.value(QStringLiteral("figures")).toObject(), &problem);
            if (!figures) {
                m_socket.abort();
                lose(QStringLiteral("the connector sent malformed figures: %1").arg(problem));
                return;
            }
            take(*figures);
        } else if (event == QLatin1String("notification")) {
            emit notificationRaised(message.value(QStringLiteral("message")).toString(),
                                    message.value(QStringLiteral("critical")).toBool());
        } else if (event == QLatin1String("notificationCleared")) {
            emit notificationCleared();
        }
        // Answers to "poll" and anything newer are of no concern to the view.
    }
}

void RemoteEngine::take(const EngineFigures &figures)
{
    const bool first = !m_figures;
    const EngineFigures before = m_figures.value_or(EngineFigures());
    // Stored before any signal, so that slots calling figures() or connected() see the new state.
    m_figures = figures;
    m_announcedLoss = false;
    if (first)
        emit connectionChanged(true, QString());
    if (first || figures.status != before.status || figures.reason != before.reason)
        emit statusChanged(figures.status, figures.reason);
    if (first || figures.toolTip != before.toolTip)
        emit toolTipChanged(figures.toolTip);
    emit countersChanged();
    // For example, failedPolls going from 0 to 1 under an unchanged status text emits
    // countersChanged and conditionsChanged, but not statusChanged.
    if (first || figures.callsWaiting != before.callsWaiting || figures.failedPolls != before.failedPolls)
        emit conditionsChanged();
}

void RemoteEngine::lose(const QString &why)
{
    const bool was = m_figures.has_value();
    m_figures.reset();
    // One announcement per outage: the first failure is told, the retries that fail after it are
    // silent until take clears the flag.
    if (was || !m_announcedLoss) {
        m_announcedLoss = true;
        emit connectionChanged(false, why);
        emit conditionsChanged();
    }
    // A second report of the same loss does not push the pending attempt back.
    if (!m_retry.isActive())
        m_retry.start();
}
