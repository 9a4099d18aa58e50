#include "app/userfolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The folder an installed program works in: chosen by the marker beside the program, never by the shortcut.
class TestUserFolder : public QObject
{
    Q_OBJECT

private slots:
    void forProgramIn_data();
    void forProgramIn();
    void enterCreatesTheFolder();
    void enterFailsWithoutMovingAway();
};

void TestUserFolder::forProgramIn_data()
{
    QTest::addColumn<bool>("marker");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("localAppData");
    QTest::addColumn<QString>("expected");

    QTest::newRow("installed") << true << QString() << "C:/Users/anna/AppData/Local"
                               << "C:/Users/anna/AppData/Local/TQuarn Connector";
    QTest::newRow("installed, TQC_HOME wins") << true << "D:/tqc/anna/"
                                              << "C:/Users/anna/AppData/Local"
                                              << "D:/tqc/anna";
    QTest::newRow("installed, no folder known") << true << QString() << QString() << QString();
    QTest::newRow("not installed: the working directory") << false << "D:/tqc"
                                                          << "C:/Users/anna/AppData/Local" << QString();
}

void TestUserFolder::forProgramIn()
{
    QFETCH(bool, marker);
    QFETCH(QString, home);
    QFETCH(QString, localAppData);
    QFETCH(QString, expected);

    QTemporaryDir programDir;
    QVERIFY(programDir.isValid());
    if (marker) {
        QFile file(programDir.filePath(QLatin1String(UserFolder::markerName)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        // A folder of that name is no marker.
        QVERIFY(QDir(programDir.path()).mkdir(QLatin1String(UserFolder::markerName)));
    }
    QCOMPARE(UserFolder::forProgramIn(programDir.path(), home, localAppData), expected);
}

void TestUserFolder::enterCreatesTheFolder()
{
    const QString before = QDir::currentPath();
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString folder = base.filePath(QStringLiteral("Local/TQuarn Connector"));
    QVERIFY(UserFolder::enter(folder));
    const QString now = QDir::currentPath();
    QVERIFY(QDir::setCurrent(before));
    QCOMPARE(QFileInfo(now).canonicalFilePath(), QFileInfo(folder).canonicalFilePath());
}

void TestUserFolder::enterFailsWithoutMovingAway()
{
    const QString before = QDir::currentPath();
    QTemporaryDir base;
    QVERIFY(base.isValid());
    QFile file(base.filePath(QStringLiteral("taken")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(!UserFolder::enter(base.filePath(QStringLiteral("taken"))));
    QVERIFY(!UserFolder::enter(QString()));
    QCOMPARE(QDir::currentPath(), before);
}

QTEST_GUILESS_MAIN(TestUserFolder)
#include "test_userfolder.moc"
