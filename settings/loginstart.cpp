/*
 * Turns start-at-login on and off through one per-user entry that the login session reads: a Run
 * value in the registry on Windows, a desktop file elsewhere. The entry's presence is the whole
 * state, so nothing is cached and isOn() looks again at each call. set() may be repeated in either
 * direction; switching on writes the entry anew, and an existing desktop file stays until its
 * replacement is complete.
 */
#include "settings/loginstart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace {
#ifdef Q_OS_WIN
const char runKey[] = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char runValue[] = "TQuarn Connector";
#endif
} // namespace

QString LoginStart::entryPath()
{
#ifdef Q_OS_WIN
    return QString();
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/tquarn-connector.desktop");
#endif
}

bool LoginStart::isOn()
{
#ifdef Q_OS_WIN
    // Tests the value's name alone: one that points to another program path counts as on too.
    return QSettings(QString::fromLatin1(runKey), QSettings::NativeFormat).contains(QString::fromLatin1(runValue));
#else
    return QFile::exists(entryPath());
#endif
}

bool LoginStart::set(bool on, QString *error)
{
#ifdef Q_OS_WIN
    QSettings run(QString::fromLatin1(runKey), QSettings::NativeFormat);
    // Without the quotes a path with a space, as under C:\Program Files, could be cut at the
    // space.
    if (on)
        run.setValue(
            QString::fromLatin1(runValue),
            QStringLiteral("\"%1\" -s").arg(QDir::toNativeSeparators(QCoreApplication::applicationFilePath())));
    else
        run.remove(QString::fromLatin1(runValue));
    run.sync();
    if (run.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("the registry refused the Run value");
        return false;
    }
    return true;
#else
    const QString path = entryPath();
    if (!on) {
        // A missing file is success already, so remove() runs only when there is something to
        // delete.
        if (!QFile::exists(path) || QFile::remove(path))
            return true;
        if (error)
            *error = QFile(path).errorString();
        return false;
    }
    // QSaveFile creates no folders, and a new account may have no autostart folder yet.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(QFileInfo(path).absolutePath());
        return false;
    }
    // The launcher, not the program: it starts the connector in the user's own folder.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // The result goes untested here because QSaveFile remembers a failed write and then makes
    // commit() return false.
    file.write("[Desktop Entry]\n"
               "Type=Application\n"
               "Name=TQuarn Connector\n"
               "Comment=Starts polling the exchange at login, straight into the tray\n"
               "Comment[it]=Avvia all'accesso il prelievo dei dettagli delle chiamate, direttamente nell'area di "
               "notifica\n"
               "TryExec=tquarn-connector\n"
               "Exec=tquarn-connector -s\n"
               "Icon=tquarn-connector\n"
               "Terminal=false\n"
               "StartupWMClass=TQuarnConnector\n"
               "X-GNOME-Autostart-enabled=true\n"
               "X-GNOME-Autostart-Delay=10\n");
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
#endif
}
