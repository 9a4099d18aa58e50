#include "app/servicecredential.h"

#include "support/testfiles.h"

#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#endif

// The exchange password from the credentials folder a service manager gives the program.
class TestServiceCredential : public QObject
{
    Q_OBJECT

private slots:
    void password_data();
    void password();
#ifdef Q_OS_WIN
    void protectedFile_data();
    void protectedFile();
    void protectedFileWithAnyBitChanged();
    void protectedFileRefusesWhatItCannotStore_data();
    void protectedFileRefusesWhatItCannotStore();
#endif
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
    if (!content.isNull())
        QVERIFY(testsupport::writeFile(folder.filePath(ServiceCredential::passwordName()), content));
    if (folderSet)
        qputenv("CREDENTIALS_DIRECTORY", QFile::encodeName(folder.path()));
    else
        qunsetenv("CREDENTIALS_DIRECTORY");

    const ServiceCredential::Result result = ServiceCredential::fromEnvironment(ServiceCredential::passwordName());
    QCOMPARE(result.found, found);
    QCOMPARE(result.value, value);
    QCOMPARE(!result.problem.isEmpty(), problem);
    if (problem) {
        // The log may show the problem: never the secret. The credential's path is no part of it (a temporary
        // folder's random name may well hold "xx").
        QString shown = result.problem;
        shown.remove(QDir::toNativeSeparators(folder.path())).remove(folder.path());
        QVERIFY2(!shown.contains(QStringLiteral("s3")) && !shown.contains(QStringLiteral("xx")),
                 qPrintable(result.problem));
    }
}

#ifdef Q_OS_WIN
namespace {

enum class Harm {
    None,
    Missing,           // no file: nothing found, no problem
    Truncated,         // cut short (a copy that stopped)
    Oversized,         // larger than any password file of ours
    NotOurs,           // another file under that name
    ForeignBlob,       // a machine-scope DPAPI blob of someone else, with a checksum that fits it
    ReadableByEveryone // the access list opened up (Explorer's "replace child permissions", a copy)
};

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

void harm(const QString &path, Harm how)
{
    QByteArray content = testsupport::readFile(path);
    const int header = 12 + 32; // "TQC-DPAPI 1\n" and the checksum
    QVERIFY(content.size() > header);
    switch (how) {
    case Harm::None:
        return;
    case Harm::Missing:
        QVERIFY(QFile::remove(path));
        return;
    case Harm::Truncated:
        content.chop(5);
        break;
    case Harm::Oversized:
        content.append(QByteArray(int(ServiceCredential::MaxProtectedSize), 'x'));
        break;
    case Harm::NotOurs:
        content = QByteArrayLiteral("s3cret\n");
        break;
    case Harm::ForeignBlob: {
        QByteArray secret = QByteArrayLiteral("s3cret");
        DATA_BLOB in = {DWORD(secret.size()), reinterpret_cast<BYTE *>(secret.data())};
        DATA_BLOB out = {};
        QVERIFY(::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
        const QByteArray blob(reinterpret_cast<const char *>(out.pbData), int(out.cbData));
        ::LocalFree(out.pbData);
        content = content.left(12) + sha256(blob) + blob;
        break;
    }
    case Harm::ReadableByEveryone: {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        QVERIFY(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)",
                                                                       SDDL_REVISION_1, &descriptor, nullptr));
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
        const QString native = QDir::toNativeSeparators(path);
        const DWORD code = ::SetNamedSecurityInfoW(
            reinterpret_cast<wchar_t *>(const_cast<ushort *>(native.utf16())), SE_FILE_OBJECT,
            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
        ::LocalFree(descriptor);
        QCOMPARE(code, DWORD(ERROR_SUCCESS));
        return;
    }
    }
    QVERIFY(testsupport::writeFile(path, content));
}

} // namespace

// The password --service-password stores and the service reads: what was stored comes back, a file that was harmed
// in any way is named as a problem and never read as another password.
void TestServiceCredential::protectedFile_data()
{
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<int>("harm");
    QTest::addColumn<QString>("value"); // empty: nothing usable comes back
    QTest::addColumn<bool>("found");

    const QByteArray utf8("p\xc3\xa4ss w0rd");
    const QString stored = QStringLiteral("p\u00e4ss w0rd");
    QTest::newRow("stored and read back") << utf8 << int(Harm::None) << stored << true;
    QTest::newRow("the line end of the input is not the password's")
        << QByteArray(utf8 + "\r\n") << int(Harm::None) << stored << true;
    QTest::newRow("up to the limit") << QByteArray(ServiceCredential::MaxSize, 'x') << int(Harm::None)
                                     << QString(ServiceCredential::MaxSize, QLatin1Char('x')) << true;
    QTest::newRow("no file") << utf8 << int(Harm::Missing) << QString() << false;
    QTest::newRow("cut short") << utf8 << int(Harm::Truncated) << QString() << true;
    QTest::newRow("oversized") << utf8 << int(Harm::Oversized) << QString() << true;
    QTest::newRow("a plain text file") << utf8 << int(Harm::NotOurs) << QString() << true;
    QTest::newRow("another program's encrypted secret") << utf8 << int(Harm::ForeignBlob) << QString() << true;
    QTest::newRow("readable by everyone") << utf8 << int(Harm::ReadableByEveryone) << QString() << true;
}

void TestServiceCredential::protectedFile()
{
    QFETCH(QByteArray, secret);
    QFETCH(int, harm);
    QFETCH(QString, value);
    QFETCH(bool, found);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(ServiceCredential::passwordName());
    QString error;
    QVERIFY2(ServiceCredential::writeProtected(path, secret, &error), qPrintable(error));
    QVERIFY(!QFile::exists(path + QStringLiteral(".new")));
    QVERIFY(!testsupport::readFile(path).contains("w0rd")); // never in the clear
    ::harm(path, Harm(harm));

    const ServiceCredential::Result result = ServiceCredential::readProtected(path);
    QCOMPARE(result.value, value);
    QCOMPARE(result.found, found);
    QCOMPARE(!result.problem.isEmpty(), found && value.isEmpty());
    QVERIFY(!result.problem.contains(QStringLiteral("w0rd")));
}

// A bit that a disk or a copy changed anywhere in the file never gives a password (another one, or the old one from
// a damaged file): the file's own checksum refuses what the decryption lets through (Wine's DPAPI decrypts a blob
// with some of its bytes changed).
void TestServiceCredential::protectedFileWithAnyBitChanged()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(ServiceCredential::passwordName());
    QString error;
    QVERIFY2(ServiceCredential::writeProtected(path, QByteArrayLiteral("s3cret"), &error), qPrintable(error));
    const QByteArray stored = testsupport::readFile(path);
    for (int i = 0; i < stored.size(); ++i) {
        QByteArray changed = stored;
        changed[i] = char(changed.at(i) ^ (1 << (i % 8)));
        QVERIFY(testsupport::writeFile(path, changed));
        const ServiceCredential::Result result = ServiceCredential::readProtected(path);
        QVERIFY2(result.value.isEmpty() && !result.problem.isEmpty(), qPrintable(QStringLiteral("byte %1").arg(i)));
    }
}

// What the service would refuse is never stored, and an earlier password stays as it was.
void TestServiceCredential::protectedFileRefusesWhatItCannotStore_data()
{
    QTest::addColumn<QByteArray>("secret");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("a line end only") << QByteArrayLiteral("\r\n");
    QTest::newRow("over the limit") << QByteArray(ServiceCredential::MaxSize + 1, 'x');
    QTest::newRow("Latin-1") << QByteArray("p\xe4ss");
    QTest::newRow("NUL inside") << QByteArray("s3\0cret", 7);
}

void TestServiceCredential::protectedFileRefusesWhatItCannotStore()
{
    QFETCH(QByteArray, secret);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(ServiceCredential::passwordName());
    QString error;
    QVERIFY2(ServiceCredential::writeProtected(path, QByteArrayLiteral("earlier"), &error), qPrintable(error));
    QVERIFY(!ServiceCredential::writeProtected(path, secret, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(ServiceCredential::readProtected(path).value, QStringLiteral("earlier"));
}
#endif

QTEST_GUILESS_MAIN(TestServiceCredential)
#include "test_servicecredential.moc"
