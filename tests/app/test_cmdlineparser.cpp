/*
 * Checks how the connector's command line is parsed, how an interval text becomes seconds, and how
 * the set options choose a run mode. Each argument list goes through a helper that builds a
 * platform-style argv, then into a parser made for that test or row. Table-driven tests compare
 * the result, the error text and a one-line summary of the values, also after failures, because
 * what was stored before the failing token counts too. The later tests cover what a parser carries
 * from one parse to the next, mandatory options and the independence of copies. No state is shared
 * between tests, so they can run in any order.
 */
#include "app/cmdlineparser.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

// An argv built from UTF-8 strings, with the program name at index 0 and a
// null entry after the last argument, as the platform hands it over.
class Argv
{
public:
    // Works in two passes: all the texts are stored first, then the pointers into them are
    // collected. Appending to m_bytes after that would not update m_pointers. An empty list still
    // gives argc 1, for the program name.
    explicit Argv(const QStringList &args)
    {
        m_bytes.append(QByteArrayLiteral("TQuarnConnector"));
        for (const QString &a : args)
            m_bytes.append(a.toUtf8());
        // The non-const reference matters: data() then detaches from shared or literal storage, so
        // each pointer leads to a writable buffer held by m_bytes.
        for (QByteArray &b : m_bytes)
            m_pointers.push_back(b.data());
        m_pointers.push_back(nullptr);
    }
    // Leaves out the closing null entry: for {"-a", "x"} there are four pointers and argc is 3.
    int argc() const { return int(m_pointers.size()) - 1; }
    char **argv() { return m_pointers.data(); }

private:
    // Owns the characters that m_pointers refers to, so the pointers from argv() are good only
    // while this object lives.
    QList<QByteArray> m_bytes;
    std::vector<char *> m_pointers;
};

// The options of the program, in its order.
CmdLineParser connectorParser()
{
    // The options go into a copy, which leaves the default parser as it was; copiesOwnTheirOptions
    // relies on that.
    CmdLineParser parser(CmdLineParser::defaultParser());
    addConnectorOptions(parser);
    return parser;
}

// What the program reads from a parse: "a=..,u=..,p=..,i=..,s=0|1", with "-"
// for an invalid value, and ",headless" when that switch is set.
QString readBack(const CmdLineParser &parser)
{
    QStringList parts;
    for (const char *name : {"a", "u", "p", "i"}) {
        const QVariant v = parser.value(QString::fromLatin1(name));
        // Validity is tested rather than emptiness, so an option given with an empty text reads
        // "a=" and one not given reads "a=-".
        parts << QString::fromLatin1(name) + QLatin1Char('=') + (v.isValid() ? v.toString() : QStringLiteral("-"));
    }
    // The bool is promoted to int here, which yields "0" or "1".
    parts << QStringLiteral("s=") + QString::number(parser.isSet(QStringLiteral("autostart")));
    if (parser.isSet(QStringLiteral("headless")))
        parts << QStringLiteral("headless");
    return parts.join(QLatin1Char(','));
}

} // namespace

class TestCmdLineParser : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void namesAndValues();
    void secondParseStartsClean();
    void mandatoryOption();
    void copiesOwnTheirOptions();
    void interval_data();
    void interval();
    void runMode_data();
    void runMode();
};

// The "values" column is checked for failing rows as well: it holds whatever the tokens before the
// failure had already set.
void TestCmdLineParser::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("values");

    const QString none = QStringLiteral("a=-,u=-,p=-,i=-,s=0");
    QTest::newRow("no arguments") << QStringList() << true << QString() << none;
    // One or two dashes work with either name: "-password" and "--i" are accepted just like
    // "--address" and "-u".
    QTest::newRow("all, long and short mixed")
        << QStringList{"--address", "pbx.local", "-u", "admin", "-password", "s3cret", "--i", "300", "-s"} << true
        << QString() << QStringLiteral("a=pbx.local,u=admin,p=s3cret,i=300,s=1");
    QTest::newRow("any order") << QStringList{"-s", "-i", "60", "-a", "10.0.0.1"} << true << QString()
                               << QStringLiteral("a=10.0.0.1,u=-,p=-,i=60,s=1");
    // An option that takes a value consumes the next token whatever it looks like. Here "-a"
    // becomes the value of u, and option a stays unset.
    QTest::newRow("value that looks like an option")
        << QStringList{"-u", "-a"} << true << QString() << QStringLiteral("a=-,u=-a,p=-,i=-,s=0");
    QTest::newRow("value with a long prefix")
        << QStringList{"-p", "--address"} << true << QString() << QStringLiteral("a=-,u=-,p=--address,i=-,s=0");
    QTest::newRow("empty value") << QStringList{"-a", ""} << true << QString() << QStringLiteral("a=,u=-,p=-,i=-,s=0");
    // Argv encodes the text as UTF-8, so the row matches only if the parser decodes it the same
    // way.
    QTest::newRow("UTF-8 value") << QStringList{"-p", QStringLiteral("pässwörd€")} << true << QString()
                                 << QStringLiteral("a=-,u=-,p=pässwörd€,i=-,s=0");
    // The parser does not judge numbers; turning the text into seconds is left to
    // intervalFromText, which gives 0 for "abc".
    QTest::newRow("non-number interval kept as text")
        << QStringList{"-i", "abc"} << true << QString() << QStringLiteral("a=-,u=-,p=-,i=abc,s=0");
    for (const char *s : {"--s", "-s", "-autostart", "--autostart"})
        QTest::addRow("autostart %s", s) << QStringList{s} << true << QString()
                                         << QStringLiteral("a=-,u=-,p=-,i=-,s=1");
    for (const char *h : {"--headless", "-headless"})
        QTest::addRow("headless %s with the others", h) << QStringList{"-a", "pbx", h, "-i", "60"} << true << QString()
                                                        << QStringLiteral("a=pbx,u=-,p=-,i=60,s=0,headless");

    QTest::newRow("value missing") << QStringList{"-a"} << false << QStringLiteral("Missing parameter value: a")
                                   << none;
    // The message carries the name without its dashes, and u keeps the value read before the
    // failure.
    QTest::newRow("value missing, long") << QStringList{"-u", "x", "--interval"} << false
                                         << QStringLiteral("Missing parameter value: interval")
                                         << QStringLiteral("a=-,u=x,p=-,i=-,s=0");
    // The first value stays, and the message uses the second spelling, "address", although the
    // option was first set as "-a".
    QTest::newRow("given twice, named as written")
        << QStringList{"-a", "10.0.0.1", "--address", "10.0.0.2"} << false
        << QStringLiteral("Parameter already parsed: address") << QStringLiteral("a=10.0.0.1,u=-,p=-,i=-,s=0");
    QTest::newRow("switch twice") << QStringList{"-s", "--s"} << false << QStringLiteral("Parameter already parsed: s")
                                  << QStringLiteral("a=-,u=-,p=-,i=-,s=1");
    QTest::newRow("bare word") << QStringList{"start"} << false << QStringLiteral("Unknown Token on cmdline: start")
                               << none;
    // A switch consumes no value, so "now" is looked at as a token of its own.
    QTest::newRow("bare word after a switch")
        << QStringList{"-s", "now"} << false << QStringLiteral("Unknown Token on cmdline: now")
        << QStringLiteral("a=-,u=-,p=-,i=-,s=1");
    QTest::newRow("headless twice") << QStringList{"--headless", "-s", "-headless"} << false
                                    << QStringLiteral("Parameter already parsed: headless")
                                    << QStringLiteral("a=-,u=-,p=-,i=-,s=1,headless");
    QTest::newRow("headless with a value")
        << QStringList{"--headless", "yes"} << false << QStringLiteral("Unknown Token on cmdline: yes")
        << QStringLiteral("a=-,u=-,p=-,i=-,s=0,headless");
    // The switch has no short name: an empty one must not make "-h" or an empty name its own.
    QTest::newRow("no short name") << QStringList{"-h"} << false << QStringLiteral("Unknown Parameter: h") << none;
    QTest::newRow("unknown") << QStringList{"-x"} << false << QStringLiteral("Unknown Parameter: x") << none;
    QTest::newRow("lone dash") << QStringList{"-"} << false << QStringLiteral("Unknown Parameter: ") << none;
    QTest::newRow("lone double dash") << QStringList{"--"} << false << QStringLiteral("Unknown Parameter: ") << none;
    // At most two dashes are taken off, which leaves "-a" as the name that is looked up.
    QTest::newRow("triple dash") << QStringList{"---a", "x"} << false << QStringLiteral("Unknown Parameter: -a")
                                 << none;
    QTest::newRow("names are case-sensitive")
        << QStringList{"-A", "x"} << false << QStringLiteral("Unknown Parameter: A") << none;
    QTest::newRow("name with the value attached")
        << QStringList{"--address=pbx"} << false << QStringLiteral("Unknown Parameter: address=pbx") << none;
    // Each of the three tokens would fail by itself; only the first one is reported.
    QTest::newRow("stops at the first failure")
        << QStringList{"-x", "start", "-a"} << false << QStringLiteral("Unknown Parameter: x") << none;
}

// Every row needs a new parser: the error text survives a later success, so a reused one could
// show the message of an earlier row.
void TestCmdLineParser::parse()
{
    QFETCH(QStringList, args);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(QString, values);

    CmdLineParser parser = connectorParser();
    Argv argv(args);
    QCOMPARE(parser.parse(argv.argc(), argv.argv()), ok);
    QCOMPARE(parser.errorText(), error);
    QCOMPARE(readBack(parser), values);
}

void TestCmdLineParser::namesAndValues()
{
    CmdLineParser parser = connectorParser();
    Argv argv({"-s", "--address", "pbx"});
    QVERIFY(parser.parse(argv.argc(), argv.argv()));
    // Either name finds a set option; an empty name finds nothing.
    QVERIFY(parser.isSet(QStringLiteral("a")));
    QVERIFY(parser.isSet(QStringLiteral("address")));
    QVERIFY(parser.isSet(QStringLiteral("s")));
    QVERIFY(!parser.isSet(QString()));
    QVERIFY(!parser.isSet(QStringLiteral("u")));
    QCOMPARE(parser.value(QStringLiteral("address")), QVariant(QStringLiteral("pbx")));
    // Comparing QVariants can convert between types, so the stored type is checked separately.
    QCOMPARE(parser.value(QStringLiteral("address")).type(), QVariant::String);
    // A switch has no value even when set.
    QVERIFY(!parser.value(QStringLiteral("autostart")).isValid());
    QVERIFY(!parser.value(QString()).isValid());
}

void TestCmdLineParser::secondParseStartsClean()
{
    CmdLineParser parser = connectorParser();
    Argv first({"-a", "pbx", "-s"});
    QVERIFY(parser.parse(first.argc(), first.argv()));
    Argv failing({"-u", "x", "-x"});
    // This parse stores u=x before it fails at "-x", so the last comparison also proves that
    // values left by a failed parse are cleared.
    QVERIFY(!parser.parse(failing.argc(), failing.argv()));
    QCOMPARE(parser.errorText(), QStringLiteral("Unknown Parameter: x"));

    // The error text outlives a later success; the values do not.
    Argv second({"-a", "other"});
    QVERIFY(parser.parse(second.argc(), second.argv()));
    // Success must therefore be read from the result of parse(), not from an empty error text.
    QCOMPARE(parser.errorText(), QStringLiteral("Unknown Parameter: x"));
    QCOMPARE(readBack(parser), QStringLiteral("a=other,u=-,p=-,i=-,s=0"));
}

void TestCmdLineParser::mandatoryOption()
{
    CmdLineParser parser;
    // The third argument says whether the option takes a value, the fourth whether it may be left
    // out: "s" is an optional switch, while "t" and "d" need a value and must be given.
    parser.addOption(QStringLiteral("s"), QStringLiteral("autostart"), false, true);
    parser.addOption(QStringLiteral("t"), QStringLiteral("tenant"), true, false);
    parser.addOption(QStringLiteral("d"), QStringLiteral("domain"), true, false);

    Argv none({});
    QVERIFY(!parser.parse(none.argc(), none.argv()));
    // Both mandatory options are missing, but only the one added first is named.
    QCOMPARE(parser.errorText(), QStringLiteral("Missing mandatory parameter: (t|tenant)"));
    Argv one({"--tenant", "x"});
    QVERIFY(!parser.parse(one.argc(), one.argv()));
    QCOMPARE(parser.errorText(), QStringLiteral("Missing mandatory parameter: (d|domain)"));
    // A token failure comes first: the mandatory check does not run.
    Argv bad({"-q"});
    QVERIFY(!parser.parse(bad.argc(), bad.argv()));
    QCOMPARE(parser.errorText(), QStringLiteral("Unknown Parameter: q"));
    Argv both({"-d", "y", "-t", "x"});
    QVERIFY(parser.parse(both.argc(), both.argv()));
    // No argv at all is a parse without arguments.
    QVERIFY(!parser.parse(0, nullptr));
    QCOMPARE(parser.errorText(), QStringLiteral("Missing mandatory parameter: (t|tenant)"));
}

void TestCmdLineParser::copiesOwnTheirOptions()
{
    // The default parser stays free of options; every copy owns its own.
    auto original = std::make_unique<CmdLineParser>(connectorParser());
    Argv argv({"-i", "30", "-s"});
    QVERIFY(original->parse(argv.argc(), argv.argv()));

    CmdLineParser copy(*original);
    CmdLineParser assigned;
    // Gives the target a mandatory option of its own, so that the assignment has to replace the
    // options rather than add to them.
    assigned.addOption(QStringLiteral("z"), QStringLiteral("zulu"), false, false);
    assigned = *original;
    original.reset(); // a shared option would now be freed memory

    for (CmdLineParser *parser : {&copy, &assigned}) {
        // The parsed state is copied along with the options: 30 and the switch were set on the
        // original only.
        QCOMPARE(readBack(*parser), QStringLiteral("a=-,u=-,p=-,i=30,s=1"));
        Argv again({"-p", "x"});
        QVERIFY(parser->parse(again.argc(), again.argv())); // "zulu" is gone with its mandatory entry
        QCOMPARE(readBack(*parser), QStringLiteral("a=-,u=-,p=x,i=-,s=0"));
    }

    // Option "a" is unknown here even though connectorParser() has added it to its own copy.
    CmdLineParser fresh(CmdLineParser::defaultParser());
    Argv unknown({"-a", "x"});
    QVERIFY(!fresh.parse(unknown.argc(), unknown.argv()));
    QCOMPARE(fresh.errorText(), QStringLiteral("Unknown Parameter: a"));
}

// Text that is not a usable number gives 0, the same result as "0" itself, so a caller cannot tell
// the two apart by the result.
void TestCmdLineParser::interval_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint64>("seconds");
    QTest::newRow("number") << QStringLiteral("300") << quint64(300);
    QTest::newRow("zero") << QStringLiteral("0") << quint64(0);
    QTest::newRow("leading zeros") << QStringLiteral("007") << quint64(7);
    QTest::newRow("largest") << QStringLiteral("18446744073709551615") << quint64(18446744073709551615ULL);
    // One above the largest quint64 gives 0 and is not clamped to the maximum.
    QTest::newRow("overflow") << QStringLiteral("18446744073709551616") << quint64(0);
    QTest::newRow("letters") << QStringLiteral("abc") << quint64(0);
    QTest::newRow("not given") << QString() << quint64(0);
    // A negative number must not wrap round to a huge unsigned interval.
    QTest::newRow("negative") << QStringLiteral("-5") << quint64(0);
    QTest::newRow("plus sign") << QStringLiteral("+5") << quint64(5);
    QTest::newRow("spaces around") << QStringLiteral(" 5 ") << quint64(5);
    QTest::newRow("space inside") << QStringLiteral("5 0") << quint64(0);
    QTest::newRow("trailing unit") << QStringLiteral("5s") << quint64(0);
    // Digits are read as decimal only; detecting the base from the prefix would give 16.
    QTest::newRow("hexadecimal") << QStringLiteral("0x10") << quint64(0);
    QTest::newRow("fraction") << QStringLiteral("1.5") << quint64(0);
    QTest::newRow("other digits") << QStringLiteral("٣") << quint64(0);
}

void TestCmdLineParser::interval()
{
    QFETCH(QString, text);
    QFETCH(quint64, seconds);
    QCOMPARE(intervalFromText(text), seconds);
}

void TestCmdLineParser::runMode_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("mode");
    // The mode travels as int, a type Qt Test can store and print without registering the enum.
    const auto row = [](const char *name, const QStringList &args, RunMode mode) {
        QTest::newRow(name) << args << int(mode);
    };
    row("nothing", {}, RunMode::Window);
    row("unattended", {"-a", "pbx", "-s"}, RunMode::Window);
    row("headless", {"--headless", "-i", "600"}, RunMode::Headless);
    // "--service" alone selects a view; together with "--headless" the mode is Headless.
    row("the service's engine", {"--headless", "--service"}, RunMode::Headless);
    row("a view of the service", {"--service"}, RunMode::ServiceView);
    // The same switch as in the row above, but adding an address turns an accepted command line
    // into a rejected one.
    row("a view takes no connection", {"--service", "-a", "pbx"}, RunMode::Rejected);
    row("status", {"--status"}, RunMode::Status);
    row("status of the service as JSON", {"--json", "--service", "--status"}, RunMode::Status);
    row("status with a start's option", {"--status", "-s"}, RunMode::Rejected);
    row("status headless", {"--status", "--headless"}, RunMode::Rejected);
    row("JSON alone", {"--json"}, RunMode::Rejected);
    row("JSON with a window", {"--json", "-s"}, RunMode::Rejected);
    row("install", {"--install-service"}, RunMode::InstallService);
    row("uninstall", {"--uninstall-service"}, RunMode::UninstallService);
    row("password", {"--service-password"}, RunMode::ServicePassword);
    // In these last rows a service step is refused as soon as another step, a password or
    // "--service" comes with it.
    row("two steps at once", {"--install-service", "--service-password"}, RunMode::Rejected);
    row("a step with a password", {"--install-service", "-p", "x"}, RunMode::Rejected);
    row("a step with the service", {"--uninstall-service", "--service"}, RunMode::Rejected);
}

void TestCmdLineParser::runMode()
{
    QFETCH(QStringList, args);
    QFETCH(int, mode);
    CmdLineParser parser = connectorParser();
    Argv argv(args);
    // Parsing has to succeed even for the Rejected rows: those combinations are well formed, and
    // it is connectorRunMode that turns them down.
    QVERIFY2(parser.parse(argv.argc(), argv.argv()), qPrintable(parser.errorText()));
    QCOMPARE(int(connectorRunMode(parser)), mode);
}

// Runs with a QCoreApplication, so the test needs no display or platform plug-in.
QTEST_GUILESS_MAIN(TestCmdLineParser)
#include "test_cmdlineparser.moc"
