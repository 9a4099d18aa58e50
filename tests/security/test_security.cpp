// Security review of the connector, each finding a test: no secret reaches tqc.ini, the log, the debug trace or
// the status texts; a user name or tenant cannot add a header line to a request, and an address or tenant cannot
// change a request's path; the V3 privacy password goes out only as its MD5; the files the connector creates are
// not world-writable. The exchange is RawExchange, which keeps every request byte for byte; addresses
// 127.0.0.170 - 127.0.0.189.
#include "rawexchange.h"
#include "support/connectorprocess.h"
#include "support/mainwindowprobe.h"
#include "support/testfiles.h"

#include "cdr/cdrrequestbuilder.h"
#include "mainwindow/mainwindow.h"
#include "settings/secretstore.h"
#include "settings/settingsini.h"
#include "settings/privatekeyring.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

const QString kPassword = QStringLiteral("pw-Secret-1");
const QString kPrivacy = QStringLiteral("pp-Secret-2");
const QByteArray kCalls = "TPBX 1 05/03/2021 10:00:00 local 0:01:30 201 202\n"
                          "TPBX 2 05/03/2021 10:05:00 local 0:00:30 201 203\n";

QStringList g_messages;
QtMessageHandler g_previousHandler = nullptr;

void captureMessages(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    g_messages << text;
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

using testsupport::readFile;

// A case folder of the case's own, made current, with its own temporary folder.
QString enterFolder(const QString &name)
{
    return testsupport::enterCaseFolder(name).root;
}

void writeSettings(const QVariantMap &values)
{
    QVariantMap all{{QStringLiteral("username"), QStringLiteral("admin")},
                    {QStringLiteral("quarnTxtPath"), QDir::current().absoluteFilePath(QStringLiteral("out"))},
                    {QStringLiteral("fromDate"), QStringLiteral("2021-03-01")}};
    all.insert(values);
    testsupport::writeIni(all);
}

// Every text that would give a secret away: the secrets themselves, their scrambled file form, and what the
// requests derive from them (V3's MD5s and Basic value, the salted password of the "X-authenticate" digest).
QList<QByteArray> secretForms(const QString &password, const QString &privacy)
{
    QList<QByteArray> forms;
    for (const QString &secret : {password, privacy}) {
        forms << secret.toUtf8() << secret.toLatin1() << md5Hex(secret).toLatin1() << SettingsIni::scramble(secret);
    }
    forms << legacyAuthorization(password).mid(6);
    forms << QCryptographicHash::hash((password + QStringLiteral("{c2FsdHktc2FsdA}")).toUtf8(),
                                      QCryptographicHash::Sha256)
                 .toHex();
    return forms;
}

// Whether the header block of a raw request holds a line break other than CR LF, or a header line of its own.
QString headerFault(const RawExchange::Request &request)
{
    const QByteArray head = request.raw.left(request.raw.indexOf("\r\n\r\n"));
    for (int i = 0; i < head.size(); ++i) {
        if (head.at(i) == '\r' && (i + 1 == head.size() || head.at(i + 1) != '\n'))
            return QStringLiteral("bare CR in the header block");
        if (head.at(i) == '\n' && (i == 0 || head.at(i - 1) != '\r'))
            return QStringLiteral("bare LF in the header block");
    }
    for (const QByteArray &line : request.header) {
        if (line.toLower().startsWith("x-injected"))
            return QStringLiteral("injected header line: ") + QString::fromLatin1(line);
    }
    return QString();
}

// The connector program, started the way a user starts it, with the process umask given; its lifetime is bounded
// by timeout(1), which passes on the terminate.
class Connector
{
public:
    Connector(const QString &umask, const QStringList &args)
    {
        testsupport::ConnectorLaunch launch;
        launch.args = args;
        launch.env = QProcessEnvironment::systemEnvironment();
        launch.wrapper = QStringList{QStringLiteral("timeout"), QStringLiteral("120"), QStringLiteral("sh"),
                                     QStringLiteral("-c"), QStringLiteral("umask %1 && exec \"$0\" \"$@\"").arg(umask)};
        m_process = testsupport::startConnector(launch);
    }
    ~Connector() { stop(); }
    bool started() { return m_process->error() != QProcess::FailedToStart; }
    // Ends the program and returns everything it wrote to stdout and stderr.
    QByteArray stop()
    {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(10000)) {
                m_process->kill();
                m_process->waitForFinished();
            }
        }
        m_output += m_process->readAllStandardOutput() + m_process->readAllStandardError();
        return m_output;
    }

private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
};

} // namespace

class TestSecurity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void secretsNeverShown_data();
    void secretsNeverShown();
    void lineBreaksAddNoHeader_data();
    void lineBreaksAddNoHeader();
    void pathStaysPut_data();
    void pathStaysPut();
    void privacyPasswordOnlyAsMd5_data();
    void privacyPasswordOnlyAsMd5();
    void commandLineUserNameAddsNoHeader_data();
    void commandLineUserNameAddsNoHeader();
    void createdFilesNotWorldWritable();

private:
    QString m_root;
};

void TestSecurity::initTestCase()
{
    m_root = QDir::currentPath();
    g_previousHandler = qInstallMessageHandler(captureMessages);
}

void TestSecurity::cleanupTestCase()
{
    qInstallMessageHandler(g_previousHandler);
    QDir::setCurrent(m_root);
}

void TestSecurity::secretsNeverShown_data()
{
    QTest::addColumn<int>("tvers");
    QTest::addColumn<QString>("address");
    QTest::newRow("V3") << 3 << "127.0.0.170";
    QTest::newRow("V4") << 4 << "127.0.0.171";
    QTest::newRow("V4new") << 41 << "127.0.0.172";
}

// A poll that delivers and saves its progress, then one that fails: the secrets are in use all along, and none of
// their forms shows in tqc.ini, the log, the debug trace or the status texts.
void TestSecurity::secretsNeverShown()
{
    QFETCH(int, tvers);
    QFETCH(QString, address);
    enterFolder(QStringLiteral("secrets-%1").arg(tvers));
    RawExchange exchange{QHostAddress(address)};
    QVERIFY(exchange.isListening());
    exchange.setAnswer(kCalls);
    writeSettings({{QStringLiteral("Tvers"), tvers}, {QStringLiteral("taddress"), address}});
    const SecretStore store;
    QVERIFY(store.write(SettingsIni::pwdKey(), kPassword));
    QVERIFY(store.write(SettingsIni::pwdPrivacyKey(), kPrivacy));
    g_messages.clear();

    auto window = std::make_unique<MainWindow>(QString(), QString(), kPassword, true, 3600);
    MainWindowProbe probe(window.get());
    QTRY_VERIFY_WITH_TIMEOUT(probe.status().contains(QLatin1String("riuscito: 2 linee")), 30000);
    QVERIFY(QFile::exists(QStringLiteral("out/quarnCdr.txt")));
    QStringList shown{probe.status(), probe.toolTip()};

    exchange.setAnswer("denied", 401);
    probe.poll();
    QTRY_VERIFY_WITH_TIMEOUT(probe.status().contains(QLatin1String("NON riuscito")), 30000);
    shown << probe.status() << probe.toolTip() << window->windowTitle();
    window.reset();

    // The secrets did go out (in their wire forms), so their absence below means something.
    const QList<RawExchange::Request> cdr = exchange.cdrRequests();
    QCOMPARE(cdr.size(), 2);
    const QByteArray wire = cdr.first().raw;
    if (tvers == 3)
        QVERIFY(wire.contains(md5Hex(kPrivacy).toLatin1()) && wire.contains(legacyAuthorization(kPassword)));
    else
        QVERIFY(wire.contains("X-authenticate: RestApiUsernameToken"));

    QByteArray logs;
    for (const QString &name : QDir::current().entryList({QStringLiteral("tqc_log*")}, QDir::Files))
        logs += readFile(name);
    QVERIFY(!logs.isEmpty());
    const QList<QPair<QString, QByteArray>> places = {
        {QStringLiteral("tqc.ini"), readFile(QStringLiteral("tqc.ini"))},
        {QStringLiteral("log"), logs},
        {QStringLiteral("debug trace"), g_messages.join(QLatin1Char('\n')).toUtf8()},
        {QStringLiteral("status texts"), shown.join(QLatin1Char('\n')).toUtf8()},
    };
    for (const auto &place : places) {
        for (const QByteArray &secret : secretForms(kPassword, kPrivacy))
            QVERIFY2(!place.second.contains(secret), qPrintable(place.first + QStringLiteral(" shows ") + secret));
    }
}

void TestSecurity::lineBreaksAddNoHeader_data()
{
    QTest::addColumn<int>("tvers");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("address");
    const QString crlf = QStringLiteral("\r\nX-Injected: 1");
    QTest::newRow("user name CR LF, V4new") << 41 << "username"
                                            << "admin" + crlf << "127.0.0.173";
    QTest::newRow("user name CR LF, V4") << 4 << "username"
                                         << "admin" + crlf << "127.0.0.173";
    QTest::newRow("user name LF, V4new") << 41 << "username"
                                         << "admin\nX-Injected: 1"
                                         << "127.0.0.173";
    QTest::newRow("user name CR, V4") << 4 << "username"
                                      << "admin\rX-Injected: 1"
                                      << "127.0.0.173";
    QTest::newRow("user name CR LF, V3") << 3 << "username"
                                         << "admin" + crlf << "127.0.0.173";
    QTest::newRow("tenant CR LF, V4new") << 41 << "ttenantDomain"
                                         << "default" + crlf << "127.0.0.174";
    QTest::newRow("tenant CR LF, V4") << 4 << "ttenantDomain"
                                      << "default" + crlf << "127.0.0.174";
    QTest::newRow("tenant LF, V4new") << 41 << "ttenantDomain"
                                      << "default\nX-Injected: 1"
                                      << "127.0.0.174";
}

// A line break in the user name or tenant of tqc.ini never ends a header line: the request still goes out, and
// every request on the wire has only CR LF line ends and no header line of the value's making.
void TestSecurity::lineBreaksAddNoHeader()
{
    QFETCH(int, tvers);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, address);
    enterFolder(QStringLiteral("headers"));
    RawExchange exchange{QHostAddress(address)};
    QVERIFY(exchange.isListening());
    exchange.setAnswer(kCalls);
    writeSettings({{QStringLiteral("Tvers"), tvers}, {QStringLiteral("taddress"), address}, {key, value}});

    auto window = std::make_unique<MainWindow>(QString(), QString(), kPassword, true, 3600);
    MainWindowProbe probe(window.get());
    QTRY_VERIFY_WITH_TIMEOUT(probe.status().contains(QLatin1String("riuscito")), 30000);
    window.reset();

    QCOMPARE(exchange.cdrRequests().size(), 1);
    for (const RawExchange::Request &request : exchange.requests()) {
        const QString fault = headerFault(request);
        QVERIFY2(fault.isEmpty(), qPrintable(fault + QStringLiteral("\n") + QString::fromLatin1(request.raw)));
    }
}

void TestSecurity::pathStaysPut_data()
{
    QTest::addColumn<int>("tvers");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("tenant");
    const QString a = QStringLiteral("127.0.0.175");
    for (const int tvers : {3, 4, 41}) {
        const QByteArray g = tvers == 3 ? "V3" : tvers == 4 ? "V4" : "V4new";
        QTest::newRow((g + ": address with a path").constData()) << tvers << a + "/rest/salt/x"
                                                                 << "default";
        QTest::newRow((g + ": address with dot segments").constData()) << tvers << a + "/../../admin"
                                                                       << "default";
        QTest::newRow((g + ": address with a query").constData()) << tvers << a + "?x=/evil"
                                                                  << "default";
        QTest::newRow((g + ": address with a fragment").constData()) << tvers << a + "#/evil"
                                                                     << "default";
        QTest::newRow((g + ": address with a backslash").constData()) << tvers << a + "\\evil"
                                                                      << "default";
        QTest::newRow((g + ": address with user info").constData()) << tvers << "evil@" + a << "default";
        QTest::newRow((g + ": address with a line break").constData()) << tvers << a + "\r\nX-Injected: 1"
                                                                       << "default";
    }
    for (const int tvers : {4, 41}) {
        const QByteArray g = tvers == 4 ? "V4" : "V4new";
        QTest::newRow((g + ": tenant with a slash").constData()) << tvers << a << "../../cdr/quarn";
        QTest::newRow((g + ": tenant with a query").constData()) << tvers << a << "t?x=1";
        QTest::newRow((g + ": tenant with a fragment").constData()) << tvers << a << "t#x";
        QTest::newRow((g + ": tenant dot dot").constData()) << tvers << a << "..";
        QTest::newRow((g + ": tenant encoded slash").constData()) << tvers << a << "t%2F..%2Fx";
    }
}

// Whatever the address or tenant holds, a request that reaches the exchange asks for the generation's own path,
// and a salt request for exactly one segment below /rest/salt/.
void TestSecurity::pathStaysPut()
{
    QFETCH(int, tvers);
    QFETCH(QString, address);
    QFETCH(QString, tenant);
    enterFolder(QStringLiteral("paths"));
    RawExchange exchange{QHostAddress(QStringLiteral("127.0.0.175"))};
    QVERIFY(exchange.isListening());
    writeSettings({{QStringLiteral("Tvers"), tvers},
                   {QStringLiteral("taddress"), address},
                   {QStringLiteral("ttenantDomain"), tenant}});

    auto window = std::make_unique<MainWindow>(QString(), QString(), kPassword, true, 3600);
    MainWindowProbe probe(window.get());
    QTRY_VERIFY_WITH_TIMEOUT(probe.status().contains(QLatin1String("riuscito")), 30000);
    window.reset();

    const QRegularExpression expected(tvers == 3 ? QStringLiteral("^/rest/cdr/quarn/out$")
                                      : tvers == 41
                                          ? QStringLiteral("^/rest/cdr/quarn$")
                                          : QStringLiteral("^/rest/cdr/quarn_out/\\d+-\\d+/\\d+-\\d+/\\d+-\\d+$"));
    const QRegularExpression oneSegment(QStringLiteral("^/rest/salt/[^/?#]+$"));
    for (const RawExchange::Request &request : exchange.requests()) {
        const QString target = QString::fromLatin1(request.target());
        if (request.isSalt()) {
            QVERIFY2(oneSegment.match(target).hasMatch(), qPrintable(target));
            // A "/" inside the tenant is encoded, so the segment names a tenant, never a step up.
            QVERIFY2(target != QLatin1String("/rest/salt/..") && target != QLatin1String("/rest/salt/."),
                     qPrintable(target));
        } else {
            QVERIFY2(expected.match(target).hasMatch(), qPrintable(target));
        }
    }
}

void TestSecurity::privacyPasswordOnlyAsMd5_data()
{
    QTest::addColumn<QString>("privacy");
    QTest::newRow("plain") << kPrivacy;
    QTest::newRow("Latin-1 letters") << QStringLiteral("p\u00e4ssw\u00f6rd-\u00df");
    QTest::newRow("none") << QString();
}

// V3: the privacy password travels only as the MD5 of its Latin-1 bytes, the password only inside the Basic
// value's MD5; neither appears in clear in any encoding.
void TestSecurity::privacyPasswordOnlyAsMd5()
{
    QFETCH(QString, privacy);
    enterFolder(QStringLiteral("privacy"));
    RawExchange exchange{QHostAddress(QStringLiteral("127.0.0.176"))};
    QVERIFY(exchange.isListening());
    writeSettings({{QStringLiteral("Tvers"), 3}, {QStringLiteral("taddress"), QStringLiteral("127.0.0.176")}});
    const SecretStore store;
    if (privacy.isEmpty())
        QVERIFY(store.remove(SettingsIni::pwdPrivacyKey()));
    else
        QVERIFY(store.write(SettingsIni::pwdPrivacyKey(), privacy));

    auto window = std::make_unique<MainWindow>(QString(), QString(), kPassword, true, 3600);
    MainWindowProbe probe(window.get());
    QTRY_VERIFY_WITH_TIMEOUT(probe.status().contains(QLatin1String("riuscito")), 30000);
    window.reset();

    QCOMPARE(exchange.requests().size(), 1);
    const RawExchange::Request request = exchange.requests().first();
    const QByteArray digest =
        QCryptographicHash::hash(privacy.toLatin1(), QCryptographicHash::Md5).toHex(); // computed here on its own
    if (privacy.isEmpty()) {
        QVERIFY(!request.body.contains("privacy_password"));
    } else {
        QVERIFY2(request.body.contains("<privacy_password>" + digest + "</privacy_password>"),
                 request.body.constData());
        QCOMPARE(request.body.count("privacy_password"), 2);
        QVERIFY(!request.raw.contains(privacy.toUtf8()) && !request.raw.contains(privacy.toLatin1()));
    }
    const QByteArray basic =
        "Basic " +
        ("admin:" + QCryptographicHash::hash(kPassword.toLatin1(), QCryptographicHash::Md5).toHex()).toBase64();
    QVERIFY(request.header.contains("Authorization: " + basic));
    QVERIFY(!request.raw.contains(kPassword.toUtf8()));
}

void TestSecurity::commandLineUserNameAddsNoHeader_data()
{
    QTest::addColumn<int>("tvers");
    QTest::newRow("V4new") << 41;
    QTest::newRow("V4") << 4;
}

// The real program with a user name holding CR LF on its command line: the request goes out without a header
// line of the user name's making.
void TestSecurity::commandLineUserNameAddsNoHeader()
{
    QFETCH(int, tvers);
    enterFolder(QStringLiteral("cmdline-%1").arg(tvers));
    RawExchange exchange{QHostAddress(QStringLiteral("127.0.0.177"))};
    QVERIFY(exchange.isListening());
    exchange.setAnswer(kCalls);
    writeSettings({{QStringLiteral("Tvers"), tvers}});

    Connector connector(QStringLiteral("022"), {QStringLiteral("-a"), QStringLiteral("127.0.0.177"),
                                                QStringLiteral("-u"), QStringLiteral("admin\r\nX-Injected: 1"),
                                                QStringLiteral("-p"), kPassword, QStringLiteral("-s")});
    QVERIFY(connector.started());
    QTRY_VERIFY_WITH_TIMEOUT(!exchange.cdrRequests().isEmpty(), 60000);
    connector.stop();
    for (const RawExchange::Request &request : exchange.requests()) {
        const QString fault = headerFault(request);
        QVERIFY2(fault.isEmpty(), qPrintable(fault + QStringLiteral("\n") + QString::fromLatin1(request.raw)));
    }
}

// The real program under the most permissive umask: every file it creates (the log, quarnCdr.tmp, quarnCdr.txt, a
// tqc.ini it writes anew, anything else) is not writable by others. Its console output carries no secret either.
void TestSecurity::createdFilesNotWorldWritable()
{
    const QString folder = enterFolder(QStringLiteral("modes"));
    RawExchange exchange{QHostAddress(QStringLiteral("127.0.0.178"))};
    QVERIFY(exchange.isListening());
    exchange.setAnswer(kCalls);
    writeSettings({{QStringLiteral("Tvers"), 41}, {QStringLiteral("taddress"), QStringLiteral("127.0.0.178")}});
    // The delivery folder appears only later: until then the lines wait in quarnCdr.tmp.
    QDir(QStringLiteral("out")).removeRecursively();
    // tqc.ini is read once at start; taken away before the answer, it is created anew by the progress save that
    // follows the delivery.
    exchange.onCdrRequest([folder] { QFile::remove(folder + QStringLiteral("/tqc.ini")); });

    Connector connector(QStringLiteral("000"), {QStringLiteral("-p"), kPassword, QStringLiteral("-s")});
    QVERIFY(connector.started());
    const QString tmpFile = folder + QStringLiteral("/tmp/quarnCdr.tmp");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(tmpFile), 60000);
    QStringList seen;
    const auto check = [&seen](const QString &path) {
        struct stat info;
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return QString(); // a file of the moment (quarnCdr.tmp, its journal) already gone
        seen << QFileInfo(path).fileName();
        return (info.st_mode & S_IWOTH) ? QStringLiteral("%1 has mode %2").arg(path).arg(info.st_mode & 07777, 0, 8)
                                        : QString();
    };
    // Every file there is, once while lines wait for delivery (quarnCdr.tmp and whatever keeps track of it) and
    // once after the delivery.
    const auto checkAll = [&] {
        QStringList faults;
        QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext())
            faults << check(files.next());
        faults.removeAll(QString());
        return faults.join(QLatin1Char('\n'));
    };
    const QString pendingFaults = checkAll();
    QVERIFY2(pendingFaults.isEmpty(), qPrintable(pendingFaults));
    QVERIFY(seen.contains(QStringLiteral("quarnCdr.tmp")));
    QDir().mkpath(folder + QStringLiteral("/out"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder + QStringLiteral("/out/quarnCdr.txt")) &&
                                 QFile::exists(folder + QStringLiteral("/tqc.ini")),
                             30000);
    const QByteArray output = connector.stop();
    const QString deliveredFaults = checkAll();
    QVERIFY2(deliveredFaults.isEmpty(), qPrintable(deliveredFaults));
    for (const QString &name :
         {QStringLiteral("tqc.ini"), QStringLiteral("tqc_log.txt"), QStringLiteral("quarnCdr.txt")})
        QVERIFY2(seen.contains(name), qPrintable(seen.join(QLatin1Char(' '))));
    for (const QByteArray &secret : secretForms(kPassword, kPrivacy))
        QVERIFY2(!output.contains(secret), output.constData());
}

int main(int argc, char **argv)
{
    // The test writes the credential store's "TQC" entries: a keyring of its own keeps them from other tests.
    PrivateKeyring::enter(argc, argv);
    QApplication app(argc, argv);
    TestSecurity test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_security.moc"
