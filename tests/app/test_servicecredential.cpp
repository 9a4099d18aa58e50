/*
 * Each data row describes one credentials folder: whether the environment names it, what the
 * password file holds, and the expected outcome. The test builds that folder in a fresh temporary
 * directory, points CREDENTIALS_DIRECTORY at it or unsets the variable, then compares all three
 * parts of the lookup's result. A file that is present but unusable counts as found with a
 * problem, which keeps it apart from an absent one.
 */
#include "app/servicecredential.h"

#include "support/testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

// The exchange password from the credentials folder a service manager gives the program.
class TestServiceCredential : public QObject
{
    Q_OBJECT

private slots:
    void password_data();
    void password();
};

void TestServiceCredential::password_data()
{
    QTest::addColumn<bool>("folderSet");     // CREDENTIALS_DIRECTORY set
    QTest::addColumn<QByteArray>("content"); // null: no file of that name
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("problem");

    const QString none;
    QTest::newRow("as written") << true << QByteArrayLiteral("s3cret") << true << QStringLiteral("s3cret") << false;
    QTest::newRow("line end of echo") << true << QByteArrayLiteral("s3cret\n") << true << QStringLiteral("s3cret")
                                      << false;
    QTest::newRow("line end of a Windows editor")
        << true << QByteArrayLiteral("s3cret\r\n") << true << QStringLiteral("s3cret") << false;
    QTest::newRow("spaces are the password's")
        << true << QByteArrayLiteral(" s3 cret ") << true << QStringLiteral(" s3 cret ") << false;
    QTest::newRow("UTF-8") << true << QByteArray("p\xc3\xa4ss\n") << true << QStringLiteral("p\u00e4ss") << false;
    // The limit is inclusive: MaxSize bytes pass, and the next row's single extra byte yields a
    // problem and no value.
    QTest::newRow("up to the limit") << true << QByteArray(ServiceCredential::MaxSize, 'x') << true
                                     << QString(ServiceCredential::MaxSize, QLatin1Char('x')) << false;
    QTest::newRow("over the limit") << true << QByteArray(ServiceCredential::MaxSize + 1, 'x') << true << none << true;
    QTest::newRow("empty") << true << QByteArrayLiteral("") << true << none << true;
    QTest::newRow("a line end only") << true << QByteArrayLiteral("\n") << true << none << true;
    // In UTF-8 the byte e4 opens a three-byte sequence, but an "s" follows, so the content cannot
    // be decoded.
    QTest::newRow("Latin-1") << true << QByteArray("p\xe4ss") << true << none << true;
    // The explicit length 7 keeps the bytes after the NUL; without it the array would end at "s3".
    QTest::newRow("NUL inside") << true << QByteArray("s3\0cret", 7) << true << none << true;
    // The settings keep the password then.
    QTest::newRow("no such credential") << true << QByteArray() << false << none << false;
    QTest::newRow("no credentials folder") << false << QByteArray() << false << none << false;
}

void TestServiceCredential::password()
{
    QFETCH(bool, folderSet);
    QFETCH(QByteArray, content);
    QFETCH(bool, found);
    QFETCH(QString, value);
    QFETCH(bool, problem);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Tests for null, not empty: the "empty" row must still create a zero-length file.
    if (!content.isNull())
        QVERIFY(testsupport::writeFile(folder.filePath(ServiceCredential::passwordName()), content));
    // The environment belongs to the whole process, so without the unset a row would inherit the
    // previous row's folder.
    if (folderSet)
        qputenv("CREDENTIALS_DIRECTORY", QFile::encodeName(folder.path()));
    else
        qunsetenv("CREDENTIALS_DIRECTORY");

    const ServiceCredential::Result result = ServiceCredential::fromEnvironment(ServiceCredential::passwordName());
    QCOMPARE(result.found, found);
    QCOMPARE(result.value, value);
    QCOMPARE(!result.problem.isEmpty(), problem);
    // These fragments come from the "NUL inside" and "over the limit" contents.
    if (problem) // the log may show the problem: never the secret
        QVERIFY(!result.problem.contains(QStringLiteral("s3")) && !result.problem.contains(QStringLiteral("xx")));
}

QTEST_GUILESS_MAIN(TestServiceCredential)
#include "test_servicecredential.moc"
