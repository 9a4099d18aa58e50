#pragma once

#include "mainwindow/mainwindow.h"
#include "poll/pollcycle.h"
#include "settings/settingswdg.h"
#include "support/mainwindowprobe.h"
#include "support/pollcycleprobe.h"
#include "support/simulatorprocess.h"
#include "support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QSettings>
#include <QTimer>

#include <memory>

namespace fixture {

const QString kUser = QStringLiteral("admin");
const QString kPassword = QStringLiteral("secret");

// A missing file reads "<missing>", never as an empty one.
inline QByteArray readFile(const QString &path)
{
    return testsupport::readFile(path, testsupport::kMissing);
}

// A case folder of the test's own, made current, with its own temporary folder; returns its path.
inline QString enterCaseFolder(const QString &name)
{
    return testsupport::enterCaseFolder(name).root;
}

// tqc.ini of a complete configuration (the password comes from the command line).
inline void writeSettings(const QString &address, int tvers, const QVariantMap &more = {})
{
    QVariantMap values{{QStringLiteral("Tvers"), tvers},
                       {QStringLiteral("taddress"), address},
                       {QStringLiteral("username"), kUser},
                       {QStringLiteral("quarnTxtPath"), QDir::current().absoluteFilePath(QStringLiteral("out"))},
                       {QStringLiteral("fromDate"), QStringLiteral("2021-03-01")},
                       {QStringLiteral("fromTime"), QStringLiteral("07:30:00")}};
    values.insert(more);
    testsupport::writeIni(values);
}

inline QVariant savedValue(const QString &key)
{
    QSettings ini(QStringLiteral("tqc.ini"), QSettings::IniFormat);
    return ini.value(QStringLiteral("TQC/") + key);
}

// The window as the entry point builds it with --autostart: it sends its first request at once.
inline std::unique_ptr<MainWindow> startWindow(quint64 interval = 3600)
{
    return std::make_unique<MainWindow>(QString(), QString(), kPassword, true, interval);
}

// The poll engine without a window, with the settings store it runs on and what it told by its signals.
struct EngineRun
{
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<PollCycle> engine;
    QString status = QStringLiteral("Non connesso"); // what the window says before the engine tells anything
    QString reason;
    QString toolTip;
    QStringList notifications;
};

// The engine as an unattended start builds it (the password from the command line); it polls once started.
inline std::unique_ptr<EngineRun> makeEngine(quint64 interval = 3600)
{
    auto run = std::make_unique<EngineRun>();
    run->store = std::make_unique<SettingsStore>(nullptr);
    run->engine = std::make_unique<PollCycle>(*run->store);
    run->engine->setCommandLine(QString(), QString(), kPassword, interval);
    EngineRun *r = run.get();
    QObject::connect(r->engine.get(), &PollCycle::statusChanged, [r](const QString &text, const QString &reason) {
        r->status = text;
        r->reason = reason;
    });
    QObject::connect(r->engine.get(), &PollCycle::toolTipChanged, [r](const QString &text) { r->toolTip = text; });
    QObject::connect(r->engine.get(), &PollCycle::notificationRaised,
                     [r](const QString &message, bool) { r->notifications << message; });
    return run;
}

// An unattended start: the first request goes out at once.
inline std::unique_ptr<EngineRun> startEngine(quint64 interval = 3600)
{
    std::unique_ptr<EngineRun> run = makeEngine(interval);
    if (run->engine->readyToPoll())
        run->engine->start();
    return run;
}

// The engine's internals, and what it told.
class EngineProbe : public PollCycleProbe
{
public:
    explicit EngineProbe(EngineRun *run)
        : PollCycleProbe(run->engine.get())
        , r(run)
    {
    }
    QString status() const { return r->status; }
    QString reason() const { return r->reason; }
    QString toolTip() const { return r->toolTip; }
    SettingsStore *settings() const { return r->store.get(); }

private:
    EngineRun *r;
};

inline QString header(const QJsonObject &request, const QString &name)
{
    const QJsonObject headers = request.value(QStringLiteral("headers")).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value().toString();
    }
    return QString();
}

// The end stamp of a simulator line, computed here on its own: start + duration - 1 s, local time.
inline QDateTime endOf(const QByteArray &line)
{
    const QStringList f = QString::fromLatin1(line).simplified().split(QLatin1Char(' '));
    const QDateTime start(QDate::fromString(f.at(2), QStringLiteral("dd/MM/yyyy")),
                          QTime::fromString(f.at(3), QStringLiteral("hh:mm:ss")));
    const QStringList d = f.at(5).split(QLatin1Char(':'));
    return start.addSecs(d.at(0).toInt() * 3600 + d.at(1).toInt() * 60 + d.at(2).toInt() - 1);
}

// Lines of the log from entries of `location` (the slot's signature).
inline QStringList logOf(const QString &location)
{
    const QString tag = QLatin1Char('[') + location + QStringLiteral("] ");
    QStringList messages;
    for (const QString &line : QString::fromUtf8(readFile(QStringLiteral("tqc_log.txt"))).split(QLatin1Char('\n'))) {
        const int at = line.indexOf(tag);
        if (at >= 0)
            messages << line.mid(at + tag.size());
    }
    return messages;
}

} // namespace fixture
