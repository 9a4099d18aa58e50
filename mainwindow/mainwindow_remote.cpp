#include "mainwindow/mainwindow.h"

#include "poll/controlclient.h"
#include "poll/controlprotocol.h"
#include "poll/pollcycle.h"
#include "settings/settingswdg.h"
#include "ui_mainwindow.h"

#include <QAction>
#include <QDir>
#include <QJsonArray>
#include <QMessageBox>

// The window as a view of an engine that runs elsewhere: a connector without a window for this working folder, or
// the system service. It shows what the engine tells through its control socket, and its settings dialog edits the
// engine's settings, which the engine checks and applies as Apply does in its own dialog.

MainWindow::MainWindow(RemoteEngine *remote, QWidget *parent)
    : QMainWindow(parent)
    , m_ui(std::make_unique<Ui_MainWindow>())
    , m_remote(remote)
{
    // The dialog's record is the engine's, fetched whenever the dialog opens; nothing of it is written here.
    m_store = std::make_unique<SettingsStore>(SettingsData());
    m_settingsWdg = new SettingsWdg(m_store.get(), this);
    setUpWindow();
    setWindowTitle(tr("TQuarn Connector - %1").arg(QDir::toNativeSeparators(remote->figures().folder)));
    setStatus(tr("Collegamento al connettore in esecuzione..."));
    updateStatusPanel();
    m_trayIcon->show();
    watch(m_remote);
    watchRemote();
}

void MainWindow::watchRemote()
{
    connect(m_remote, &RemoteEngine::connectionChanged, this, [this](bool connected, const QString &why) {
        if (connected) {
            setWindowTitle(tr("TQuarn Connector - %1").arg(QDir::toNativeSeparators(m_remote->figures().folder)));
            return;
        }
        // Its figures are gone with it: the form says so rather than show the last ones as if they were current.
        setStatus(tr("Il connettore in esecuzione non risponde: %1. Nuovo tentativo tra pochi secondi.").arg(why));
        setToolTip(tr("TQuarn Connector") + QLatin1Char('\n') + tr("Non connesso"));
        updateStatusPanel();
        updateTrayState();
    });
}

void MainWindow::openRemoteConfiguration()
{
    if (m_settingsWdg->isVisible())
        return;
    const ControlClient::Reply reply = m_remote->request({{QStringLiteral("op"), QStringLiteral("settings")}});
    QString problem = reply.error;
    std::optional<SettingsData> record;
    if (reply.message && reply.message->value(QStringLiteral("ok")).toBool())
        record = ControlProtocol::settingsFromJson(reply.message->value(QStringLiteral("settings")).toObject(),
                                                   SettingsData(), &problem);
    else if (reply.message)
        problem = reply.message->value(QStringLiteral("error")).toString();
    if (!record) {
        QMessageBox::warning(
            this, tr("Impostazioni"),
            tr("Le impostazioni del connettore in esecuzione non si possono leggere: %1").arg(problem));
        return;
    }
    const QJsonObject &answer = *reply.message;
    m_store->setRecord(*record, answer.value(QStringLiteral("positionRequired")).toBool());
    m_settingsWdg->setRemoteApply([this](const SettingsData &edited, const SettingsStore::ProgressEdits &edits,
                                         const CdrPosition &shown) { return applyRemotely(edited, edits, shown); },
                                  answer.value(QStringLiteral("hasPassword")).toBool());
    m_settingsWdg->refreshForm();
    m_settingsAction->setEnabled(false);
    m_settingsWdg->exec();
    m_settingsAction->setEnabled(true);
}

QVector<SettingsCheck::Problem> MainWindow::applyRemotely(const SettingsData &edited,
                                                          const SettingsStore::ProgressEdits &edits,
                                                          const CdrPosition &shown)
{
    QJsonObject request{
        {QStringLiteral("op"), QStringLiteral("apply")},
        {QStringLiteral("settings"), ControlProtocol::settingsToJson(edited)},
        {QStringLiteral("edits"), ControlProtocol::editsToJson(edits)},
        {QStringLiteral("shown"), ControlProtocol::positionToJson(shown)},
    };
    // Only what was typed: an empty field keeps the engine's secret.
    if (!edited.pwd.isEmpty())
        request.insert(QStringLiteral("password"), edited.pwd);
    if (!edited.pwdPrivacy.isEmpty())
        request.insert(QStringLiteral("privacyPassword"), edited.pwdPrivacy);
    const ControlClient::Reply reply = m_remote->request(request);
    if (!reply.message)
        return {
            {tr("Connettore non raggiungibile"), tr("Le impostazioni non sono state applicate: %1").arg(reply.error)}};
    if (reply.message->value(QStringLiteral("ok")).toBool())
        return {};
    QVector<SettingsCheck::Problem> problems;
    const QJsonArray list = reply.message->value(QStringLiteral("problems")).toArray();
    for (const QJsonValue &p : list)
        problems.append({p.toObject().value(QStringLiteral("title")).toString(),
                         p.toObject().value(QStringLiteral("text")).toString()});
    if (problems.isEmpty())
        problems.append({tr("Impostazioni non applicate"), reply.message->value(QStringLiteral("error")).toString()});
    return problems;
}
