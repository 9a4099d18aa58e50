#include "support/testfiles.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// The package's system service as systemd reads it: the unit passes `systemd-analyze verify`, and the system
// user it runs as is what systemd-sysusers makes of the package's line.
class TestServiceUnit : public QObject
{
    Q_OBJECT
private slots:
    void verify_data();
    void verify();
    void systemUser();
};

namespace {

// `program` with `args`; its exit status and standard error, or a failure text when it did not run.
struct Ran
{
    int status = -1;
    QString errors;
};

Ran run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    Ran ran;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        ran.errors = QStringLiteral("%1 did not run to its end: %2").arg(program, process.errorString());
        return ran;
    }
    ran.status = process.exitCode();
    ran.errors = QString::fromUtf8(process.readAllStandardError());
    return ran;
}

} // namespace

void TestServiceUnit::verify_data()
{
    QTest::addColumn<QString>("from"); // a line of the unit to replace ("" none)
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("complaint"); // what systemd-analyze says of the unit ("" nothing)

    QTest::newRow("as shipped") << QString() << QString() << QString();
    // The check reads the file: a fault in it shows.
    QTest::newRow("misspelt key") << QStringLiteral("ProtectHome=yes") << QStringLiteral("ProtectHom=yes")
                                  << QStringLiteral("Unknown key 'ProtectHom'");
}

void TestServiceUnit::verify()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, complaint);
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed (package systemd)");

    // A copy that starts the program of this build: verify also checks that ExecStart's program is there.
    QByteArray unit = testsupport::readFile(QStringLiteral(TQC_SERVICE_UNIT), testsupport::kMissing);
    QVERIFY2(unit != testsupport::kMissing, TQC_SERVICE_UNIT);
    QStringList lines = QString::fromUtf8(unit).split(QLatin1Char('\n'));
    int exec = 0;
    for (QString &line : lines) {
        if (line.startsWith(QLatin1String("ExecStart="))) {
            QVERIFY2(line.endsWith(QLatin1String("/lib/tquarn-connector/TQuarnConnector --headless --service")),
                     qPrintable(line));
            line = QStringLiteral("ExecStart=%1 --headless --service").arg(QStringLiteral(TQC_CONNECTOR_BIN));
            ++exec;
        }
        if (!from.isEmpty() && line == from)
            line = to;
    }
    QCOMPARE(exec, 1);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = dir.filePath(QStringLiteral("tquarn-connector.service"));
    QVERIFY(testsupport::writeFile(copy, lines.join(QLatin1Char('\n')).toUtf8()));

    // --man=no: the manual page the unit names is the package's, not installed here.
    const Ran ran = run(analyze, {QStringLiteral("verify"), QStringLiteral("--man=no"), copy});
    QVERIFY2(ran.status == 0, qPrintable(ran.errors));
    const QStringList ours = ran.errors.split(QLatin1Char('\n')).filter(QStringLiteral("tquarn-connector"));
    if (complaint.isEmpty())
        QVERIFY2(ours.isEmpty(), qPrintable(ours.join(QLatin1Char('\n'))));
    else
        QVERIFY2(!ours.filter(complaint).isEmpty(), qPrintable(ran.errors));
}

void TestServiceUnit::systemUser()
{
    const QString sysusers = QStandardPaths::findExecutable(QStringLiteral("systemd-sysusers"));
    if (sysusers.isEmpty())
        QSKIP("systemd-sysusers is not installed (package systemd)");
    QTemporaryDir root;
    QVERIFY(root.isValid() && QDir(root.path()).mkpath(QStringLiteral("etc")));
    const Ran ran = run(sysusers, {QStringLiteral("--root=") + root.path(), QStringLiteral(TQC_SYSUSERS)});
    QVERIFY2(ran.status == 0, qPrintable(ran.errors));
    // The unit's User= and Group=, with its state folder as home and no login.
    const QByteArray passwd = testsupport::readFile(root.filePath(QStringLiteral("etc/passwd")));
    const QByteArray group = testsupport::readFile(root.filePath(QStringLiteral("etc/group")));
    QVERIFY2(QRegularExpression(QStringLiteral("(^|\n)tquarn-connector:x:\\d+:\\d+:[^:\n]*:/var/lib/tquarn-connector:"
                                               "[^:\n]*nologin\n"))
                 .match(QString::fromUtf8(passwd))
                 .hasMatch(),
             passwd.constData());
    QVERIFY2(group.startsWith("tquarn-connector:x:") || group.contains("\ntquarn-connector:x:"), group.constData());
}

QTEST_GUILESS_MAIN(TestServiceUnit)
#include "test_serviceunit.moc"
