#pragma once

#include "mainwindow/mainwindow.h"
#include "settings/settingswdg.h"
#include "support/mainwindowprobe.h"
#include "support/simulatorprocess.h"
#include "support/testfiles.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

#include <functional>
#include <memory>

// Waits for the next modal widget (dialog, message box) and hands it to
// `action`, which must close it. Polls from the event loop, so it also works
// inside the nested loop of exec(). Gives up after `timeoutMs`.
class ModalDriver
{
public:
    explicit ModalDriver(std::function<void(QWidget *)> action, int timeoutMs = 10000)
        : m_action(std::move(action))
        , m_timer(new QTimer)
        , m_remaining(timeoutMs / 10)
    {
        QObject::connect(m_timer.get(), &QTimer::timeout, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal) {
                if (--m_remaining <= 0)
                    m_timer->stop();
                return;
            }
            m_timer->stop();
            m_seenClass = QString::fromLatin1(modal->metaObject()->className());
            m_action(modal);
        });
        m_timer->start(10);
    }

    // Class name of the modal widget that was handled; empty when none came.
    QString seenClass() const { return m_seenClass; }

private:
    std::function<void(QWidget *)> m_action;
    std::unique_ptr<QTimer> m_timer;
    QString m_seenClass;
    int m_remaining;
};

// Clicks the given standard button of a message box.
inline void answer(QWidget *modal, QMessageBox::StandardButton button)
{
    auto *box = qobject_cast<QMessageBox *>(modal);
    if (box)
        box->button(button)->click();
    else
        modal->close();
}

// Clicks the push button named `name` inside a dialog.
inline void clickNamed(QWidget *dialog, const char *name)
{
    if (auto *button = dialog->findChild<QAbstractButton *>(QLatin1String(name)))
        button->click();
    else
        dialog->close();
}

// Writes tqc.ini in the working folder: a complete configuration whose
// password comes from the command line.
inline void writeSettings(const QVariantMap &values)
{
    testsupport::writeIni(values);
}

// Builds the window the way the entry point does; a settings dialog opened
// by the start decision is cancelled. `dialogSeen` receives the class of
// that dialog, empty when none opened.
inline std::unique_ptr<MainWindow> makeWindow(const QString &address = QString(), const QString &username = QString(),
                                              const QString &password = QString(), bool autostart = false,
                                              quint64 interval = 0, QString *dialogSeen = nullptr)
{
    ModalDriver startup([](QWidget *dialog) { clickNamed(dialog, "pbCancel"); });
    auto window = std::make_unique<MainWindow>(address, username, password, autostart, interval);
    // The desktop of these tests has a tray (offscreen has none); the tests without one say so.
    MainWindowProbe(window.get()).setTrayAvailable(true);
    if (dialogSeen)
        *dialogSeen = startup.seenClass();
    return window;
}

inline QString labelText(MainWindow *window, const char *name)
{
    auto *label = window->findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<no label %1>").arg(QLatin1String(name));
}

// The log's lines from byte `offset` on.
inline QStringList logLines(qint64 offset = 0)
{
    QFile file(QStringLiteral("tqc_log.txt"));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

inline qint64 logSize()
{
    return QFileInfo(QStringLiteral("tqc_log.txt")).size();
}
