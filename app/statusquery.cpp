#include "app/statusquery.h"

#include "app/cmdlineparser.h"
#include "app/programstart.h"
#include "app/servicehome.h"
#include "app/userfolder.h"
#include "poll/controlclient.h"
#include "poll/controlserver.h"
#include "poll/monitorreport.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QStandardPaths>

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// The folder whose engine is asked: the service's, or the one a start of the program would work in (on Windows the
// user's own folder of an installed copy), without entering or changing anything.
QString askedFolder(bool service)
{
    if (service)
        return ServiceHome::folder();
#ifdef Q_OS_WIN
    const QString userFolder =
        UserFolder::forProgramIn(QCoreApplication::applicationDirPath(), qEnvironmentVariable("TQC_HOME"),
                                 QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    if (!userFolder.isEmpty())
        return userFolder;
#endif
    return QDir::currentPath();
}

MonitorReport ask(const QString &folder, bool service)
{
    const QString name =
        ControlServer::socketName(folder, service ? PeerAccess::Scope::Service : PeerAccess::Scope::User);
    const ControlClient::Reply reply = ControlClient::request(name, {{QStringLiteral("op"), QStringLiteral("status")}});
    const QString where = QDir::toNativeSeparators(folder);
    if (!reply.message) {
        return MonitorReport::unknown(
            reply.noEngine ? QStringLiteral("no connector runs for %1").arg(where)
                           : QStringLiteral("the connector of %1 did not answer: %2").arg(where, reply.error));
    }
    if (!reply.message->value(QStringLiteral("ok")).toBool()) {
        return MonitorReport::unknown(QStringLiteral("the connector of %1 gave no status: %2")
                                          .arg(where, reply.message->value(QStringLiteral("error")).toString()));
    }
    QString problem;
    const std::optional<EngineFigures> figures =
        EngineFigures::fromJson(reply.message->value(QStringLiteral("figures")).toObject(), &problem);
    if (!figures)
        return MonitorReport::unknown(
            QStringLiteral("the connector of %1 answered malformed figures: %2").arg(where, problem));
    return MonitorReport::of(*figures);
}

} // namespace

int runStatusQuery(int argc, char **argv)
{
    // Started from a prompt, the program writes to that console.
    WindowlessRun run(argc, argv);
    if (!run.arguments())
        return 100;
    const CmdLineParser &parser = *run.arguments();
    const bool service = parser.isSet(QStringLiteral("service"));
    const MonitorReport report = ask(askedFolder(service), service);
    const QString out = parser.isSet(QStringLiteral("json"))
                            ? QString::fromUtf8(QJsonDocument(report.json()).toJson(QJsonDocument::Compact))
                            : report.line();
#ifdef Q_OS_WIN
    writeStandard(STD_OUTPUT_HANDLE, out + QLatin1Char('\n'));
#else
    const QByteArray bytes = out.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
#endif
    return report.exitStatus();
}
