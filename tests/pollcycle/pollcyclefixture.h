#pragma once

#include "mainwindow/mainwindow.h"
#include "settings/settingswdg.h"
#include "support/mainwindowprobe.h"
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
