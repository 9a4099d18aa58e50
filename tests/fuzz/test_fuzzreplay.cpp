// Replays the committed fuzz corpora and the inputs of past findings through
// the fuzz harnesses, so every build of the suite (the sanitizer one
// included) checks them without libFuzzer.
#include "fuzzsupport.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <functional>

class FuzzReplay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void replay_data();
    void replay();
};

namespace {

using Harness = int (*)(const uint8_t *, size_t);

const QList<QPair<QString, Harness>> harnesses = {
    {QStringLiteral("cdrline"), &fuzzCdrLine},   {QStringLiteral("cdranswer"), &fuzzCdrAnswer},
    {QStringLiteral("cmdline"), &fuzzCmdLine},   {QStringLiteral("settingsini"), &fuzzSettingsIni},
    {QStringLiteral("saltjson"), &fuzzSaltJson}, {QStringLiteral("controlmessage"), &fuzzControlMessage},
};

} // namespace

void FuzzReplay::initTestCase()
{
    fuzzSetUp();
}

void FuzzReplay::replay_data()
{
    QTest::addColumn<int>("harness");
    QTest::addColumn<QString>("path");
    const QDir root(QStringLiteral(TQC_FUZZ_DIR));
    int rows = 0;
    for (int h = 0; h < harnesses.size(); ++h) {
        for (const QString &kind : {QStringLiteral("corpus"), QStringLiteral("regressions")}) {
            const QDir dir(root.filePath(kind + QLatin1Char('/') + harnesses.at(h).first));
            for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
                const QString row = harnesses.at(h).first + QLatin1Char('/') + kind + QLatin1Char('/') + name;
                QTest::newRow(qPrintable(row)) << h << dir.filePath(name);
                ++rows;
            }
        }
    }
    // Every harness has a seed corpus; an empty table would pass without testing anything.
    QVERIFY(rows >= harnesses.size());
}

void FuzzReplay::replay()
{
    QFETCH(int, harness);
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    const QByteArray input = file.readAll();
    // A broken invariant aborts, as it does under libFuzzer.
    QCOMPARE(harnesses.at(harness).second(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size())),
             0);
}

QTEST_GUILESS_MAIN(FuzzReplay)
#include "test_fuzzreplay.moc"
