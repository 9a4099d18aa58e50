/*
 * Runs the simulator as a child process on port 80 of the given address and steers it over HTTP.
 * start() has to succeed first, since it returns true only once the simulator has reported that it
 * listens. The control methods then build on control(), which sends one request and blocks in a
 * local event loop until the answer or a timeout. Destruction stops the process.
 */
#include "support/simulatorprocess.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {
const int controlTimeoutMs = 10000;
const int listenTimeoutMs = 10000;
} // namespace

SimulatorProcess::SimulatorProcess(const QString &address, const QStringList &extraArgs, int lifetimeSecs)
    : m_address(address)
    , m_extraArgs(extraArgs)
    , m_lifetimeSecs(lifetimeSecs)
{
}

SimulatorProcess::~SimulatorProcess()
{
    stop();
}

bool SimulatorProcess::start()
{
#ifndef TQC_SIM_BIN
    qWarning("SimulatorProcess: the simulator was not built (TQC_BUILD_TOOLS=OFF)");
    return false;
#else
    if (isRunning()) {
        return true;
    }
    m_process.setProgram(QStringLiteral(TQC_SIM_BIN));
    m_process.setArguments(QStringList{QStringLiteral("--address"), m_address, QStringLiteral("--port"),
                                       QStringLiteral("80"), QStringLiteral("--lifetime"),
                                       QString::number(m_lifetimeSecs), QStringLiteral("--stop-with-parent")} +
                           m_extraArgs);
    // The simulator logs every request on stderr: it shows with a failing test.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(5000)) {
        qWarning("SimulatorProcess: cannot start %s: %s", TQC_SIM_BIN, qPrintable(m_process.errorString()));
        return false;
    }
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    // Output can arrive in fragments, so it is gathered in `out` and searched as a whole.
    // isRunning() ends the wait early when the process exits before listening.
    while (!out.contains("listening on") && isRunning() && waited.elapsed() < listenTimeoutMs) {
        m_process.waitForReadyRead(100);
        out += m_process.readAllStandardOutput();
    }
    // Picks up what was written after the loop's last read, such as the final output of a process
    // that just exited.
    out += m_process.readAllStandardOutput();
    if (!out.contains("listening on")) {
        qWarning("SimulatorProcess: the simulator on %s did not come up (exit code %d)", qPrintable(m_address),
                 m_process.exitCode());
        stop();
        return false;
    }
    return true;
#endif
}

void SimulatorProcess::stop()
{
    if (!isRunning()) {
        return;
    }
    // Asks politely first and kills only after five seconds, so this can block for about seven
    // seconds in the worst case.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

QUrl SimulatorProcess::url(const QString &path) const
{
    const QString host =
        m_address.contains(QLatin1Char(':')) ? QLatin1Char('[') + m_address + QLatin1Char(']') : m_address;
    return QUrl(QStringLiteral("http://") + host + path);
}

QByteArray SimulatorProcess::control(const QByteArray &method, const QString &path, const QByteArray &body,
                                     bool *ok) const
{
    QNetworkAccessManager manager;
    // Keeps an application-wide or system proxy from taking requests meant for the local process.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url(path));
    QNetworkReply *reply = nullptr;
    if (method == "GET") {
        reply = manager.get(request);
    } else {
        // The type follows the first byte: a JSON object starts with '{', while call lines and an
        // empty body go as plain text.
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          body.startsWith('{') ? QByteArray("application/json") : QByteArray("text/plain"));
        reply = manager.sendCustomRequest(request, method, body);
    }
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(controlTimeoutMs);
    if (!reply->isFinished()) {
        loop.exec();
    }
    if (!reply->isFinished()) {
        // Aborting sets an error on the reply, so a timeout is reported as a failure below.
        reply->abort();
    }
    const bool success = reply->error() == QNetworkReply::NoError;
    if (!success) {
        qWarning("SimulatorProcess: %s %s failed: %s", method.constData(), qPrintable(path),
                 qPrintable(reply->errorString()));
    }
    const QByteArray answer = reply->readAll();
    delete reply;
    if (ok) {
        *ok = success;
    }
    return answer;
}

QJsonArray SimulatorProcess::requests() const
{
    // Anything that is not a JSON array, an empty answer included, yields an empty array.
    return QJsonDocument::fromJson(control("GET", QStringLiteral("/sim/requests"))).array();
}

bool SimulatorProcess::injectFault(const QJsonObject &fault) const
{
    bool ok = false;
    control("POST", QStringLiteral("/sim/fault"), QJsonDocument(fault).toJson(QJsonDocument::Compact), &ok);
    return ok;
}

bool SimulatorProcess::addCalls(const QByteArray &lines) const
{
    bool ok = false;
    control("POST", QStringLiteral("/sim/calls"), lines, &ok);
    return ok;
}

bool SimulatorProcess::generateCalls(int count) const
{
    bool ok = false;
    control("POST", QStringLiteral("/sim/generate?count=%1").arg(count), {}, &ok);
    return ok;
}

QByteArray SimulatorProcess::calls() const
{
    // There is no success flag here: a failed request shows only in control()'s warning.
    return control("GET", QStringLiteral("/sim/calls"));
}

bool SimulatorProcess::resetRequests() const
{
    bool ok = false;
    control("POST", QStringLiteral("/sim/reset-requests"), {}, &ok);
    return ok;
}
