#include "poll/controlserver.h"

#include "poll/controlprotocol.h"
#include "poll/loglocations.h"
#include "poll/pollcycle.h"
#include "rekordo/rekordo.h"
#include "settings/settingscheck.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <utility>

namespace {

// What earlier versions asked a running connector for its window, and what it answered.
const QByteArray legacyShowRequest = QByteArrayLiteral("show\n");
const QByteArray legacyShowAnswer = QByteArrayLiteral("ok\n");

QString userName()
{
    return qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME"));
}

QJsonObject refusal(const QString &op, const QString &error)
{
    return {{QStringLiteral("re"), op}, {QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

} // namespace

struct ControlServer::Connection
{
    QLocalSocket *socket = nullptr;
    QString who;
    bool subscribed = false;
    bool dropped = false;
    bool busy = false; // a request of this connection is being answered
    QTimer idle;
};

ControlServer::ControlServer(PeerAccess::Scope scope, QObject *parent)
    : QObject(parent)
    , m_scope(scope)
{
    m_figuresDue.setSingleShot(true);
    m_figuresDue.setInterval(100);
    connect(&m_figuresDue, &QTimer::timeout, this, [this] {
        if (m_engine)
            publish({{QStringLiteral("event"), QStringLiteral("figures")},
                     {QStringLiteral("figures"), m_engine->figures(m_window).toJson()}});
    });
}

ControlServer::~ControlServer()
{
    close();
}

QString ControlServer::folderPath(const QString &folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? QDir(folder).absolutePath() : canonical);
}

QString ControlServer::socketName(const QString &workingFolder, PeerAccess::Scope scope)
{
    const QString folder = folderPath(workingFolder);
#ifdef Q_OS_WIN
    // Pipe names are machine-wide. The service's is one name that every user asks; a user's own has the user in
    // it, and only that user is let in.
    if (scope == PeerAccess::Scope::Service)
        return QStringLiteral("tquarn-connector-service");
    const QByteArray id = (userName() + QLatin1Char('\n') + folder.toLower()).toUtf8();
    return QStringLiteral("tqc-") +
           QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(32));
#else
    Q_UNUSED(scope)
    const QString beside = folder + QStringLiteral("/tqc.sock");
    // sun_path holds 108 bytes on Linux, 104 on the BSDs.
    if (QFile::encodeName(beside).size() < 100)
        return beside;
    const QByteArray id = (userName() + QLatin1Char('\n') + folder).toUtf8();
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/tqc-") +
           QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(32)) +
           QStringLiteral(".sock");
#endif
}

bool ControlServer::listen(const QString &name)
{
    close();
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(PeerAccess::serverOptions(m_scope));
    m_server->setMaxPendingConnections(MaxConnections);
    QLocalServer::removeServer(name);
    if (!m_server->listen(name)) {
        m_error = m_server->errorString();
        m_server.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &ControlServer::accept);
    return true;
}

void ControlServer::close()
{
    if (!m_server)
        return;
    // Closing the server removes its socket file; the connections go with their sockets, children of the server.
    m_server->close();
    m_server.reset();
}

void ControlServer::attach(PollCycle *engine, bool window)
{
    m_engine = engine;
    m_window = window;
    // Whatever a view shows can change with these; a burst of them is told once.
    const auto due = [this] {
        if (!m_figuresDue.isActive())
            m_figuresDue.start();
    };
    connect(engine, &PollCycle::statusChanged, this, due);
    connect(engine, &PollCycle::toolTipChanged, this, due);
    connect(engine, &PollCycle::countersChanged, this, due);
    connect(engine, &PollCycle::conditionsChanged, this, due);
    connect(engine, &PollCycle::answerDone, this, due);
    connect(engine, &PollCycle::delivered, this, due);
    connect(engine, &PollCycle::notificationRaised, this, [this](const QString &message, bool critical) {
        publish({{QStringLiteral("event"), QStringLiteral("notification")},
                 {QStringLiteral("message"), message},
                 {QStringLiteral("critical"), critical}});
    });
    connect(engine, &PollCycle::notificationCleared, this, [this] {
        publish({{QStringLiteral("event"), QStringLiteral("notificationCleared")}});
    });
}

void ControlServer::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        const PeerAccess::Verdict verdict = PeerAccess::check(*socket, m_scope);
        if (!verdict.admitted) {
            noteRefused(verdict.who);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (m_open.size() >= MaxConnections) {
            log(QStringLiteral("Control socket: %1 turned away, %2 connections are open already")
                    .arg(verdict.who)
                    .arg(m_open.size()),
                RKDO::LOG_WARNING);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto *connection = new Connection;
        m_open.append(connection);
        connection->socket = socket;
        connection->who = verdict.who;
        connection->idle.setSingleShot(true);
        connection->idle.setInterval(m_idleMs);
        // A connection that asks nothing (and follows nothing) for this long is closed: it holds a place.
        connect(&connection->idle, &QTimer::timeout, socket, &QLocalSocket::abort);
        connect(socket, &QLocalSocket::readyRead, this, [this, connection] { serve(connection); });
        connect(socket, &QLocalSocket::disconnected, this, [this, connection] { drop(connection); });
        connect(socket, &QObject::destroyed, this, [this, connection] {
            m_open.removeOne(connection);
            delete connection;
        });
        connection->idle.start();
        if (socket->bytesAvailable() > 0)
            serve(connection);
    }
}

void ControlServer::drop(Connection *connection)
{
    if (std::exchange(connection->dropped, true))
        return;
    connection->subscribed = false;
    connection->idle.stop();
    connection->socket->abort();
    // Never in the middle of the socket's own signal: a request being answered may run a nested event loop, which
    // would carry out a deleteLater() made inside it while the socket's readyRead is still on the stack. serve()
    // hands it over once it is done.
    if (!connection->busy)
        connection->socket->deleteLater();
}

void ControlServer::serve(Connection *connection)
{
    // What a request sets off can run a nested event loop (a poll at once waits for the tenant's salt): the same
    // connection's later lines wait for this one meanwhile, in order, and the peer may go before the request
    // returns (the socket is then closed, and deleted only once this is done: see drop()).
    if (connection->busy)
        return;
    const QPointer<QLocalSocket> alive(connection->socket);
    connection->busy = true;
    while (alive && alive->state() == QLocalSocket::ConnectedState) {
        QLocalSocket &socket = *alive;
        if (socket.canReadLine() && socket.peek(legacyShowRequest.size()) == legacyShowRequest) {
            // An earlier version's start of the same folder asks for the window: it is shown where there is one,
            // and confirmed either way, as it always was.
            socket.read(legacyShowRequest.size());
            if (m_onShow)
                m_onShow();
            socket.write(legacyShowAnswer);
            socket.disconnectFromServer();
            break;
        }
        const ControlProtocol::Reading reading = ControlProtocol::readMessage(socket);
        if (reading.fatal) {
            log(QStringLiteral("Control socket: %1 sent %2; connection closed").arg(connection->who, reading.problem),
                RKDO::LOG_WARNING);
            drop(connection);
            break;
        }
        if (!reading.message) {
            if (reading.problem.isEmpty())
                break; // the rest of the line is still on its way
            log(QStringLiteral("Control socket: malformed message from %1 dropped: %2")
                    .arg(connection->who, reading.problem),
                RKDO::LOG_WARNING);
            send(connection, refusal(QString(), QStringLiteral("malformed message: %1").arg(reading.problem)));
            continue;
        }
        if (!connection->subscribed)
            connection->idle.start();
        handle(connection, *reading.message);
    }
    if (!alive)
        return; // the server went, and its sockets with it
    connection->busy = false;
    if (connection->dropped)
        connection->socket->deleteLater();
}

void ControlServer::handle(Connection *connection, const QJsonObject &request)
{
    const QJsonValue op = request.value(QStringLiteral("op"));
    if (!op.isString()) {
        log(QStringLiteral("Control socket: message without an operation from %1 dropped").arg(connection->who),
            RKDO::LOG_WARNING);
        send(connection, refusal(QString(), QStringLiteral("no operation")));
        return;
    }
    const QPointer<QLocalSocket> alive(connection->socket);
    QJsonObject reply = answer(connection, op.toString(), request);
    if (!alive)
        return; // the peer went while its request was answered
    reply.insert(QStringLiteral("re"), op.toString());
    send(connection, reply);
}

QJsonObject ControlServer::answer(Connection *connection, const QString &op, const QJsonObject &request)
{
    const QJsonObject ok{{QStringLiteral("ok"), true}};
    if (op == QLatin1String("hello")) {
        return {{QStringLiteral("ok"), true},
                {QStringLiteral("protocol"), ControlProtocol::Version},
                {QStringLiteral("version"), QStringLiteral(TQC_VERSION)},
                {QStringLiteral("window"), m_window},
                {QStringLiteral("ready"), !m_engine.isNull()},
                {QStringLiteral("folder"), QDir::currentPath()}};
    }
    if (op == QLatin1String("show")) {
        if (!m_onShow)
            return refusal(op, QStringLiteral("the engine has no window"));
        m_onShow();
        return ok;
    }
    if (!m_engine)
        return refusal(op, QStringLiteral("the engine is starting"));
    if (op == QLatin1String("status"))
        return {{QStringLiteral("ok"), true}, {QStringLiteral("figures"), m_engine->figures(m_window).toJson()}};
    if (op == QLatin1String("subscribe")) {
        connection->subscribed = true;
        connection->idle.stop();
        return {{QStringLiteral("ok"), true}, {QStringLiteral("figures"), m_engine->figures(m_window).toJson()}};
    }
    if (op == QLatin1String("settings")) {
        const SettingsStore &store = m_engine->store();
        return {{QStringLiteral("ok"), true},
                {QStringLiteral("settings"), ControlProtocol::settingsToJson(store.data())},
                {QStringLiteral("hasPassword"), m_engine->hasPassword()},
                {QStringLiteral("hasPrivacyPassword"), !store.privacyPassword().isEmpty()},
                {QStringLiteral("positionRequired"), store.positionEntryRequired()}};
    }
    if (op == QLatin1String("apply")) {
        // One at a time: the poll an Apply sets off may wait for the tenant's salt, and another peer's Apply must
        // not be applied inside it.
        if (m_applying)
            return refusal(op, QStringLiteral("other settings are being applied; try again"));
        const QString who = connection->who; // the connection may be gone when the poll has gone out
        m_applying = true;
        QJsonObject reply = applySettings(request, who);
        m_applying = false;
        return reply;
    }
    if (op == QLatin1String("poll")) {
        const bool started = m_engine->readyToPoll() && !m_engine->pollUnderWay();
        m_engine->pollNow();
        return {{QStringLiteral("ok"), true}, {QStringLiteral("started"), started}};
    }
    // The peer's text goes into the log: its first characters only, nothing that could start a line of its own.
    QString shown = op.left(64);
    for (QChar &c : shown) {
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    log(QStringLiteral("Control socket: unknown operation \"%1\" from %2 dropped").arg(shown, connection->who),
        RKDO::LOG_WARNING);
    return refusal(op, QStringLiteral("unknown operation"));
}

QJsonObject ControlServer::applySettings(const QJsonObject &request, const QString &who)
{
    const QString op = QStringLiteral("apply");
    SettingsStore &store = m_engine->store();
    if (m_engine->configurationOpen()) {
        // The settings dialog of this engine's own window would write its copy over these.
        return {{QStringLiteral("ok"), false},
                {QStringLiteral("problems"),
                 QJsonArray{QJsonObject{
                     {QStringLiteral("title"), tr("Impostazioni aperte")},
                     {QStringLiteral("text"), tr("Le impostazioni del connettore sono aperte nella sua finestra: "
                                                 "chiuderle prima di applicarne altre.")}}}}};
    }
    QString problem;
    const std::optional<SettingsData> record =
        ControlProtocol::settingsFromJson(request.value(QStringLiteral("settings")).toObject(), store.data(), &problem);
    const std::optional<SettingsStore::ProgressEdits> edits =
        record ? ControlProtocol::editsFromJson(request.value(QStringLiteral("edits")).toObject(), &problem)
               : std::nullopt;
    const std::optional<CdrPosition> shown =
        edits ? ControlProtocol::positionFromJson(request.value(QStringLiteral("shown")).toObject(), &problem)
              : std::nullopt;
    QString password;
    QString privacyPassword;
    for (const auto &[key, target] : {std::pair<const char *, QString *>{"password", &password},
                                      std::pair<const char *, QString *>{"privacyPassword", &privacyPassword}}) {
        const QJsonValue value = request.value(QLatin1String(key));
        if (!value.isUndefined() && !value.isString())
            problem = QStringLiteral("field \"%1\" of the wrong type").arg(QLatin1String(key));
        *target = value.toString();
    }
    if (!shown || !problem.isEmpty()) {
        log(QStringLiteral("Control socket: malformed settings dropped: %1").arg(problem), RKDO::LOG_WARNING);
        return refusal(op, QStringLiteral("malformed settings: %1").arg(problem));
    }
    SettingsData edited = *record;
    // A secret left empty in the dialog stays as it is; the engine's password may have come from its command line
    // or its service credential, which the store never holds.
    if (!password.isEmpty())
        edited.pwd = password;
    if (!privacyPassword.isEmpty())
        edited.pwdPrivacy = privacyPassword;
    // Left as shown, the position stays the engine's own: polls may have moved it on since the dialog was filled.
    if (!edits->any()) {
        const CdrPosition now = store.position();
        edited.lastCallId = now.lastCallId;
        edited.reorderCallId = now.reorderCallId;
        edited.fromDate = now.fromDate;
        edited.fromTime = now.fromTime;
    }
    QVector<SettingsCheck::Problem> problems;
    // The password goes wherever the settings send the requests: a peer who may change the settings but does not
    // know the password must not have it sent to an exchange (or over a connection) of their choosing.
    const bool newDestination =
        edited.taddress != m_engine->address() || edited.https != store.https() || edited.httpsPin != store.httpsPin();
    if (newDestination && password.isEmpty() && m_engine->hasPassword())
        problems.append(
            {tr("Password richiesta"),
             tr("Con un nuovo indirizzo del centralino o altre impostazioni HTTPS la password viene inviata "
                "altrove: inserirla di nuovo nel campo \"Password\".")});
    SettingsData checked = edited;
    if (checked.pwd.isEmpty() && m_engine->hasPassword())
        checked.pwd = QStringLiteral("-"); // the engine's password stays in force
    problems += SettingsCheck::recordProblems(checked, store.positionEntryRequired(), *edits);
    if (!problems.isEmpty()) {
        QJsonArray list;
        for (const SettingsCheck::Problem &p : problems)
            list.append(QJsonObject{{QStringLiteral("title"), p.title}, {QStringLiteral("text"), p.text}});
        return {{QStringLiteral("ok"), false}, {QStringLiteral("problems"), list}};
    }
    // As Apply in the engine's own dialog: the record is stored and saved, then the timer stops, the values are
    // taken and one poll goes out at once.
    log(QStringLiteral("Settings applied through the control socket by %1").arg(who), RKDO::LOG_INFO);
    store.apply(edited, *edits);
    m_engine->configurationClosed(true, *shown);
    return {{QStringLiteral("ok"), true}};
}

void ControlServer::send(Connection *connection, const QJsonObject &message)
{
    QLocalSocket &socket = *connection->socket;
    if (socket.state() != QLocalSocket::ConnectedState)
        return;
    if (socket.bytesToWrite() > ControlProtocol::MaxPendingBytes) {
        log(QStringLiteral("Control socket: %1 does not read what it is sent; connection closed").arg(connection->who),
            RKDO::LOG_WARNING);
        drop(connection);
        return;
    }
    socket.write(ControlProtocol::encode(message));
}

void ControlServer::publish(const QJsonObject &event)
{
    // A subscriber dropped on the way leaves the list: the list is copied first.
    const QList<Connection *> open = m_open;
    for (Connection *connection : open) {
        if (connection->subscribed)
            send(connection, event);
    }
}

void ControlServer::log(const QString &message, int priority)
{
    if (m_engine)
        m_engine->logMessage(message, QString::fromLatin1(LogLocation::ControlServer), priority);
}

void ControlServer::noteRefused(const QString &who)
{
    // Anyone on the machine can knock: the log tells of it without being filled by it.
    if (m_refusalLogged.isValid() && !m_refusalLogged.hasExpired(60000)) {
        ++m_refusalsUnlogged;
        return;
    }
    const int before = std::exchange(m_refusalsUnlogged, 0);
    m_refusalLogged.start();
    log(before > 0 ? QStringLiteral("Control socket: %1 refused (not this engine's user or group); %2 more refused "
                                    "in the last minute")
                         .arg(who)
                         .arg(before)
                   : QStringLiteral("Control socket: %1 refused (not this engine's user or group)").arg(who),
        RKDO::LOG_WARNING);
}
