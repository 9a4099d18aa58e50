#include "pollcyclefixture.h"
#include "support/settingswdgprobe.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QProcess>
#include <QSslCertificate>
#include <QtTest>

using namespace fixture;

// The connector set to HTTPS against the simulator's HTTPS side, with certificates made for the test by the openssl
// command: a test authority (trusted through TQC_TEST_CA_FILE, never the machine's store), a certificate it signed
// for the simulator's addresses, an expired one, one for another address, and two self-signed ones for the same
// addresses. Addresses 127.0.0.140 - 127.0.0.149.
class TestHttps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void trustedAuthority_data();
    void trustedAuthority();
    void refusedBeforeAnythingIsSent_data();
    void refusedBeforeAnythingIsSent();
    void pinnedCertificateAndAChangedOne();
    void plainV3WarnsOncePerStart();
    void pinningInTheDialog();

private:
    QString m_root;
    QString m_certs;
};

namespace {

const QStringList kSimArgs = {QStringLiteral("--quiet"), QStringLiteral("--start"),
                              QStringLiteral("2021-03-05T08:00:00")};
const QString kSans = QStringLiteral(
    "subjectAltName=IP:127.0.0.140,IP:127.0.0.141,IP:127.0.0.142,IP:127.0.0.143,IP:127.0.0.144,IP:127.0.0.146");

bool openssl(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("openssl"), arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The first answer of a window started with --autostart is handled (every outcome arms the timer).
bool answered(MainWindowProbe &probe)
{
    return QTest::qWaitFor([&probe] { return probe.refreshTimer()->isActive(); }, 20000);
}

// Lines of tqc_log.txt at the given priority.
QStringList logAt(int priority)
{
    const QString tag = QStringLiteral("] [%1] [").arg(priority);
    QStringList found;
    for (const QString &line : QString::fromUtf8(readFile(QStringLiteral("tqc_log.txt"))).split(QLatin1Char('\n'))) {
        if (line.contains(tag))
            found << line;
    }
    return found;
}

QStringList simArgs(const QString &certs, const QString &name)
{
    return kSimArgs +
           QStringList{QStringLiteral("--calls"),    QStringLiteral("5"),
                       QStringLiteral("--tls-cert"), certs + QLatin1Char('/') + name + QStringLiteral(".pem"),
                       QStringLiteral("--tls-key"),  certs + QLatin1Char('/') + name + QStringLiteral(".key")};
}

} // namespace

void TestHttps::initTestCase()
{
    m_root = QDir::currentPath();
    m_certs = m_root + QStringLiteral("/certs");
    QVERIFY(QDir().mkpath(m_certs));
    const auto at = [this](const QString &name) {
        return m_certs + QLatin1Char('/') + name;
    };
    const QStringList newKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes")};
    QVERIFY(openssl(
        QStringList{"req", "-x509"} + newKey +
        QStringList{"-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "30", "-subj", "/CN=TQC Test Authority"}));
    // Signed by the test authority: valid, expired, and for an address the simulator does not listen on.
    const QList<QPair<QString, QStringList>> signedOnes = {
        {"good", {"-days", "30"}}, {"expired", {"-days", "-1"}}, {"wrongname", {"-days", "30"}}};
    for (const auto &one : signedOnes) {
        const QString name = one.first;
        QFile ext(at(name + ".ext"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write((name == "wrongname" ? QStringLiteral("subjectAltName=IP:127.0.0.99") : kSans).toLatin1() + '\n');
        ext.close();
        QVERIFY(openssl(
            QStringList{"req"} + newKey +
            QStringList{"-keyout", at(name + ".key"), "-out", at(name + ".csr"), "-subj", "/CN=exchange " + name}));
        QVERIFY(
            openssl(QStringList{"x509", "-req", "-in", at(name + ".csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
                                "-CAcreateserial", "-out", at(name + ".pem"), "-extfile", at(name + ".ext")} +
                    one.second));
    }
    // Two self-signed certificates for the same addresses, as an exchange makes them.
    for (const QString name : {"self", "otherself"}) {
        QVERIFY(openssl(QStringList{"req", "-x509"} + newKey +
                        QStringList{"-keyout", at(name + ".key"), "-out", at(name + ".pem"), "-days", "30", "-subj",
                                    "/CN=exchange " + name, "-addext", kSans}));
    }
}

void TestHttps::cleanupTestCase()
{
    QDir::setCurrent(m_root);
}

void TestHttps::init()
{
    qputenv("TQC_TEST_CA_FILE", (m_certs + QStringLiteral("/ca.pem")).toLocal8Bit());
}

void TestHttps::trustedAuthority_data()
{
    QTest::addColumn<int>("tvers");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("path");
    QTest::newRow("V4new") << 41 << "127.0.0.140"
                           << "/rest/cdr/quarn";
    QTest::newRow("V4") << 4 << "127.0.0.141" << QString();
    QTest::newRow("V3") << 3 << "127.0.0.142"
                        << "/rest/cdr/quarn/out";
}

// A certificate of an authority the connector trusts: every request, the salt fetch included, goes over HTTPS, and
// two polls deliver every call once.
void TestHttps::trustedAuthority()
{
    QFETCH(int, tvers);
    QFETCH(QString, address);
    QFETCH(QString, path);
    enterCaseFolder(QStringLiteral("trusted-%1").arg(tvers));
    SimulatorProcess sim(address, simArgs(m_certs, QStringLiteral("good")));
    QVERIFY(sim.start());
    writeSettings(address, tvers, {{QStringLiteral("https"), 1}});

    auto window = startWindow();
    MainWindowProbe probe(window.get());
    QVERIFY(answered(probe));
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    sim.generateCalls(2);
    QVERIFY(probe.pollAndWait());
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim.calls());
    QCOMPARE(sim.calls().count('\n'), 7);

    const QJsonArray requests = sim.requests();
    QCOMPARE(requests.size(), tvers == 3 ? 2 : 3); // the salt once for V4 and V4new
    for (const QJsonValue &request : requests) {
        QVERIFY(request.toObject().value(QStringLiteral("tls")).toBool());
        QCOMPARE(request.toObject().value(QStringLiteral("verdict")).toString(), QStringLiteral("ok"));
    }
    const QStringList sending = logOf(QStringLiteral("void MainWindow::sendRestApiCommand()"));
    QCOMPARE(sending.size(), 2);
    if (!path.isEmpty())
        QVERIFY2(sending.first().contains(QStringLiteral("Url: https://") + address + path),
                 qPrintable(sending.first()));
    QVERIFY(logAt(10).isEmpty());
    QVERIFY(logAt(100).filter(QStringLiteral("readable on the network")).isEmpty());
    QCOMPARE(savedValue(QStringLiteral("https")).toInt(), 1);
}

void TestHttps::refusedBeforeAnythingIsSent_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<int>("tvers");
    QTest::addColumn<QString>("reason");
    QTest::newRow("expired") << "expired" << 41 << "expired";
    QTest::newRow("wrong name") << "wrongname" << 3 << "wrong name";
    QTest::newRow("self-signed, not pinned") << "self" << 4 << "unknown authority";
}

// A certificate that fails verification: neither the salt request nor the CDR request reaches the exchange, the
// log names the reason at priority 10, and the status and a notification say it.
void TestHttps::refusedBeforeAnythingIsSent()
{
    QFETCH(QString, certificate);
    QFETCH(int, tvers);
    QFETCH(QString, reason);
    const QString address = QStringLiteral("127.0.0.143");
    enterCaseFolder(QStringLiteral("refused-") + certificate);
    SimulatorProcess sim(address, simArgs(m_certs, certificate));
    QVERIFY(sim.start());
    writeSettings(address, tvers, {{QStringLiteral("https"), 1}});

    auto window = startWindow();
    MainWindowProbe probe(window.get());
    QStringList notifications;
    probe.recordNotifications(&notifications);
    QVERIFY(answered(probe));

    QCOMPARE(sim.requests(), QJsonArray());
    QVERIFY(!QFile::exists(QStringLiteral("out/quarnCdr.txt")));
    const QStringList refused =
        logAt(10).filter(QStringLiteral("Certificate of %1 refused: %2 (SHA-256 ").arg(address, reason));
    QCOMPARE(refused.size(), 1);
    QVERIFY(probe.status().contains(QStringLiteral("certificate of %1 refused: %2").arg(address, reason)));
    QCOMPARE(notifications.filter(reason).size(), 1);

    // The same refusal at the next poll is logged again but notified only once.
    QVERIFY(probe.pollAndWait());
    QCOMPARE(sim.requests(), QJsonArray());
    QCOMPARE(logAt(10).filter(QStringLiteral("Certificate of %1 refused").arg(address)).size(), 2);
    QCOMPARE(notifications.filter(reason).size(), 1);
}

// A self-signed certificate is taken once pinned (the salt fetch too); another certificate under the same name is
// refused afterwards, with nothing sent.
void TestHttps::pinnedCertificateAndAChangedOne()
{
    const QString address = QStringLiteral("127.0.0.144");
    enterCaseFolder(QStringLiteral("pinned"));
    const QList<QSslCertificate> self = QSslCertificate::fromPath(m_certs + QStringLiteral("/self.pem"));
    QCOMPARE(self.size(), 1);
    const QByteArray digest = self.first().digest(QCryptographicHash::Sha256);
    const QByteArray pin = digest.toHex();
    // Typed the way the dialog shows it; stored back in the plain form.
    writeSettings(
        address, 41,
        {{QStringLiteral("https"), 1}, {QStringLiteral("httpsPin"), QString::fromLatin1(digest.toHex(':').toUpper())}});

    auto sim = std::make_unique<SimulatorProcess>(address, simArgs(m_certs, QStringLiteral("self")));
    QVERIFY(sim->start());
    auto window = startWindow();
    MainWindowProbe probe(window.get());
    QVERIFY(answered(probe));
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), sim->calls());
    QCOMPARE(sim->requests().size(), 2); // the salt, then the CDRs
    QVERIFY(logAt(10).isEmpty());
    sim.reset();
    const QByteArray delivered = readFile(QStringLiteral("out/quarnCdr.txt"));

    SimulatorProcess changed(address, simArgs(m_certs, QStringLiteral("otherself")));
    QVERIFY(changed.start());
    QVERIFY(probe.pollAndWait());
    QCOMPARE(changed.requests(), QJsonArray());
    QCOMPARE(readFile(QStringLiteral("out/quarnCdr.txt")), delivered);
    QCOMPARE(logAt(10).filter(QStringLiteral("Certificate of %1 refused: pin mismatch").arg(address)).size(), 1);
    QCOMPARE(savedValue(QStringLiteral("httpsPin")).toByteArray(), pin);
}

// V3 over plain HTTP sends a replayable password hash: said once per start, at priority 100.
void TestHttps::plainV3WarnsOncePerStart()
{
    const QString address = QStringLiteral("127.0.0.145");
    enterCaseFolder(QStringLiteral("plain-v3"));
    SimulatorProcess sim(address, kSimArgs);
    QVERIFY(sim.start());
    writeSettings(address, 3);
    for (int start = 1; start <= 2; ++start) {
        auto window = startWindow();
        MainWindowProbe probe(window.get());
        QVERIFY(answered(probe));
        QVERIFY(probe.pollAndWait());
        QCOMPARE(logAt(100).filter(QStringLiteral("password travels readable on the network")).size(), start);
    }
    QVERIFY(!savedValue(QStringLiteral("https")).isValid());
}

// The dialog shows the fingerprint and subject of the certificate the exchange presents, pins it only when the user
// accepts it, and Apply stores the pin in tqc.ini; V3 without HTTPS shows the note beside the check box.
void TestHttps::pinningInTheDialog()
{
    const QString address = QStringLiteral("127.0.0.146");
    enterCaseFolder(QStringLiteral("dialog"));
    QVERIFY(QDir().mkpath(QStringLiteral("out")));
    SimulatorProcess sim(address, simArgs(m_certs, QStringLiteral("self")));
    QVERIFY(sim.start());
    writeSettings(address, 41);
    const QSslCertificate self = QSslCertificate::fromPath(m_certs + QStringLiteral("/self.pem")).value(0);
    const QByteArray digest = self.digest(QCryptographicHash::Sha256);

    SettingsWdg w(nullptr);
    w.refreshForm();
    QStringList asked;
    bool accept = false;
    SettingsWdgProbe::answerWith(w, [&](const QString &text, bool question) {
        asked << text;
        return question && accept;
    });
    auto *https = w.findChild<QCheckBox *>(QStringLiteral("chkHttps"));
    auto *note = w.findChild<QLabel *>(QStringLiteral("lblHttpsNote"));
    auto *check = w.findChild<QPushButton *>(QStringLiteral("pbHttpsCertificate"));
    QVERIFY(!https->isChecked());
    QVERIFY(!check->isEnabled());
    w.findChild<QRadioButton *>(QStringLiteral("rbV3"))->click();
    QVERIFY(note->text().contains(QStringLiteral("leggibile in rete")));
    w.findChild<QRadioButton *>(QStringLiteral("rbV4new"))->click();
    QVERIFY(note->text().isEmpty());
    https->setChecked(true);

    check->click();
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 1, 20000);
    QVERIFY2(asked.first().contains(QString::fromLatin1(digest.toHex(':').toUpper())), qPrintable(asked.first()));
    QVERIFY(asked.first().contains(QStringLiteral("CN=exchange self")));
    QVERIFY2(asked.first().contains(QStringLiteral("unknown authority")), qPrintable(asked.first()));
    QVERIFY(note->text().isEmpty()); // declined: nothing pinned

    accept = true;
    QTRY_VERIFY(check->isEnabled());
    check->click();
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 2, 20000);
    QVERIFY(note->text().startsWith(QStringLiteral("Certificato fissato: ")));
    QVERIFY(!QSettings(QStringLiteral("tqc.ini"), QSettings::IniFormat).contains(QStringLiteral("TQC/httpsPin")));

    w.findChild<QLineEdit *>(QStringLiteral("txtPwd"))->setText(kPassword);
    w.findChild<QPushButton *>(QStringLiteral("pbSave"))->click();
    QCOMPARE(savedValue(QStringLiteral("httpsPin")).toByteArray(), digest.toHex());
    QCOMPARE(savedValue(QStringLiteral("https")).toInt(), 1);
    QCOMPARE(sim.requests(), QJsonArray()); // the check sends nothing
}

QTEST_MAIN(TestHttps)
#include "test_https.moc"
