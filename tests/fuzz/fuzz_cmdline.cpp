// CmdLineParser::parse over an argument vector made of the input split at NUL
// bytes. Checks: a failure carries one of the five messages, a parse gives
// the same answer when repeated and in a copy of the parser, and on success
// the short and the long name of each option answer alike.
#include "fuzzsupport.h"

#include "app/cmdlineparser.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace {

const QStringList failurePrefixes = {
    QStringLiteral("Unknown Token on cmdline: "), QStringLiteral("Unknown Parameter: "),
    QStringLiteral("Parameter already parsed: "), QStringLiteral("Missing parameter value: "),
    QStringLiteral("Missing mandatory parameter: ")};

const QList<QPair<QString, QString>> names = {
    {QStringLiteral("a"), QStringLiteral("address")},   {QStringLiteral("u"), QStringLiteral("username")},
    {QStringLiteral("p"), QStringLiteral("password")},  {QStringLiteral("i"), QStringLiteral("interval")},
    {QStringLiteral("s"), QStringLiteral("autostart")}, {QStringLiteral("m"), QStringLiteral("must")}};

struct Outcome
{
    bool ok = false;
    QString error;
    QList<bool> set;
    QVariantList values;
    bool operator==(const Outcome &o) const
    {
        return ok == o.ok && error == o.error && set == o.set && values == o.values;
    }
};

Outcome outcome(const CmdLineParser &parser, bool ok)
{
    Outcome out;
    out.ok = ok;
    out.error = parser.errorText();
    for (const auto &name : names) {
        out.set.append(parser.isSet(name.first));
        out.values.append(parser.value(name.first));
        FUZZ_CHECK(parser.isSet(name.first) == parser.isSet(name.second));
        FUZZ_CHECK(parser.value(name.first) == parser.value(name.second));
    }
    FUZZ_CHECK(!parser.isSet(QString()) && !parser.value(QString()).isValid());
    return out;
}

void checkParser(CmdLineParser &parser, int argc, char **argv)
{
    const bool ok = parser.parse(argc, argv);
    if (!ok) {
        FUZZ_CHECK(std::any_of(failurePrefixes.cbegin(), failurePrefixes.cend(),
                               [&](const QString &prefix) { return parser.errorText().startsWith(prefix); }));
    }
    const Outcome first = outcome(parser, ok);
    const CmdLineParser copy(parser);
    FUZZ_CHECK(outcome(copy, ok) == first);
    FUZZ_CHECK(outcome(parser, parser.parse(argc, argv)) == first);
    if (ok) {
        const QString interval = parser.value(QStringLiteral("i")).toString();
        const quint64 seconds = intervalFromText(interval);
        if (seconds != 0) {
            QString digits = interval.trimmed();
            if (digits.startsWith(QLatin1Char('+')))
                digits.remove(0, 1);
            while (digits.startsWith(QLatin1Char('0')))
                digits.remove(0, 1);
            FUZZ_CHECK(QString::number(seconds) == digits);
        }
    }
}

} // namespace

int fuzzCmdLine(const uint8_t *data, size_t size)
{
    std::vector<QByteArray> tokens{QByteArrayLiteral("TQuarnConnector")};
    const QByteArray bytes = fuzzBytes(data, size);
    if (!bytes.isEmpty()) {
        for (const QByteArray &token : bytes.split('\0'))
            tokens.push_back(token);
    }
    std::vector<char *> argv;
    for (QByteArray &token : tokens)
        argv.push_back(token.data());
    const int argc = int(argv.size());
    argv.push_back(nullptr);

    CmdLineParser connector(CmdLineParser::defaultParser());
    addConnectorOptions(connector);
    checkParser(connector, argc, argv.data());

    // The parser is a general one: a mandatory option takes the other path at the end.
    CmdLineParser strict(connector);
    strict.addOption(QStringLiteral("m"), QStringLiteral("must"), true, false);
    checkParser(strict, argc, argv.data());
    return 0;
}

TQC_FUZZ_ENTRY(fuzzCmdLine)
