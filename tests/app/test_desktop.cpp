#include "connectorstart.h"

#include <QtTest>

#include <memory>

// The real program on a real X server (Xvfb, the xcb platform) with no tray host, as on a bare X session or a
// desktop without a notification area: the window must stay reachable, a second start brings it to the front,
// and a refused start says why in a message box.
namespace {

using namespace connectorstart;

const QString deadAddress = QStringLiteral("127.0.0.118"); // nobody listens: polls fail at once

} // namespace

class TestDesktop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void withoutTray();

private:
    // xdotool's output (trimmed); empty when it failed.
    QString xdotool(const QStringList &args) const;
    std::unique_ptr<QProcess> start(const QString &folder, const QString &tmp) const;
    QString visibleWindowOf(const QProcess &process) const;

    QProcess m_xvfb;
    QString m_display;
};

void TestDesktop::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("Xvfb and xdotool are needed (scripts/setup.sh installs them)");
    // A free display of its own: Xvfb picks the number and writes it to standard output once it listens.
    m_xvfb.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                  QStringLiteral("-auth"), QStringLiteral("/dev/null"), QStringLiteral("-screen"), QStringLiteral("0"),
                  QStringLiteral("800x600x24")});
    QVERIFY(m_xvfb.waitForStarted());
    QVERIFY(QTest::qWaitFor(
        [this] { return m_xvfb.canReadLine() || (m_xvfb.waitForReadyRead(100) && m_xvfb.canReadLine()); }, 20000));
    m_display = QLatin1Char(':') + QString::fromLatin1(m_xvfb.readLine().trimmed());
}

void TestDesktop::cleanupTestCase()
{
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(5000))
            m_xvfb.kill();
        m_xvfb.waitForFinished();
    }
}

QString TestDesktop::xdotool(const QStringList &args) const
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("xdotool"), args);
    if (!tool.waitForFinished(10000) || tool.exitCode() != 0)
        return QString();
    return QString::fromLatin1(tool.readAllStandardOutput()).trimmed();
}

std::unique_ptr<QProcess> TestDesktop::start(const QString &folder, const QString &tmp) const
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QString());
    // Under the sanitizers: the X platform plug-in and the font libraries keep allocations to the end of the
    // process, and the leak report would replace the exit status this test is about. The offscreen tests check
    // the program's own memory.
    const QString asan = QProcessEnvironment::systemEnvironment().value(QStringLiteral("ASAN_OPTIONS"));
    if (!asan.isEmpty())
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan + QStringLiteral(":detect_leaks=0"));
    return connectorstart::start(folder, tmp, deadAddress, env);
}

// The first mapped window of the process; empty when it has none.
QString TestDesktop::visibleWindowOf(const QProcess &process) const
{
    return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                    QString::number(process.processId())})
        .section(QLatin1Char('\n'), 0, 0);
}

void TestDesktop::withoutTray()
{
    const QString folder = makeFolder(QStringLiteral("desk"));
    const QString tmp = QDir::current().absoluteFilePath(QStringLiteral("tmp-desk"));
    QDir().mkpath(tmp);
    auto first = start(folder, tmp);

    // Minimised after half a second, then the window must stay mapped: hidden, nothing could bring it back.
    QVERIFY(QTest::qWaitFor([&] { return logOf(folder).contains(QLatin1String("No system tray")); }, 30000));
    QTest::qWait(1000);
    const QString window = visibleWindowOf(*first);
    QVERIFY2(!window.isEmpty(), qPrintable(logOf(folder)));
    QCOMPARE(logOf(folder).count(QLatin1String("No system tray")), 1);

    // Nothing gave the window the input focus (no window manager); a second start for the folder does. (Moving
    // the focus away with xdotool would not do: the server drops a later focus request that carries an older
    // time stamp, and the program's is older.)
    QVERIFY(xdotool({QStringLiteral("getwindowfocus")}) != window);
    auto second = start(folder, tmp);
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(xdotool({QStringLiteral("getwindowfocus")}), window, 10000);
    QCOMPARE(visibleWindowOf(*first), window);

    // A connector from another folder on the same temporary folder is refused, in a message box on the desktop.
    const QString other = makeFolder(QStringLiteral("other"));
    auto refused = start(other, tmp);
    QString box;
    QVERIFY(QTest::qWaitFor([&] { return !(box = visibleWindowOf(*refused)).isEmpty(); }, 30000));
    QCOMPARE(refused->state(), QProcess::Running); // waits for the user
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), box});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    QVERIFY(refused->state() == QProcess::NotRunning || refused->waitForFinished(10000));
    QCOMPARE(refused->exitCode(), 1);
    QVERIFY(logOf(other).contains(QLatin1String("Another connector")));

    first->kill();
    first->waitForFinished();
}

QTEST_GUILESS_MAIN(TestDesktop)
#include "test_desktop.moc"
