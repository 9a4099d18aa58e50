#include "app/cmdlineparser.h"

QString CmdLineOption::displayName() const
{
    return QLatin1Char('(') + shortName + QLatin1Char('|') + longName + QLatin1Char(')');
}

CmdLineParser::CmdLineParser()
    : m_shortPrefix(QStringLiteral("-"))
    , m_longPrefix(QStringLiteral("--"))
{
}

CmdLineParser::CmdLineParser(const CmdLineParser &other)
{
    copyFrom(other);
}

CmdLineParser &CmdLineParser::operator=(const CmdLineParser &other)
{
    if (this != &other) {
        qDeleteAll(m_options);
        m_options.clear();
        m_parsedOptions.clear();
        m_mandatoryOptions.clear();
        copyFrom(other);
    }
    return *this;
}

CmdLineParser::~CmdLineParser()
{
    qDeleteAll(m_options);
}

void CmdLineParser::copyFrom(const CmdLineParser &other)
{
    m_shortPrefix = other.m_shortPrefix;
    m_longPrefix = other.m_longPrefix;
    m_errorText = other.m_errorText;
    // Deep copy: the reference lists are rebuilt to point at our own copies,
    // in their own order (the parsed list is in the order met).
    for (const CmdLineOption *option : other.m_options)
        m_options.append(new CmdLineOption(*option));
    const auto ownCopy = [&](CmdLineOption *theirs) {
        return m_options.at(other.m_options.indexOf(theirs));
    };
    for (CmdLineOption *met : other.m_parsedOptions)
        m_parsedOptions.append(ownCopy(met));
    for (CmdLineOption *mandatory : other.m_mandatoryOptions)
        m_mandatoryOptions.append(ownCopy(mandatory));
}

const CmdLineParser &CmdLineParser::defaultParser()
{
    static const CmdLineParser parser;
    return parser;
}

void CmdLineParser::addOption(const QString &shortName, const QString &longName, bool hasValue, bool optional)
{
    auto *option = new CmdLineOption;
    option->shortName = shortName;
    option->longName = longName;
    option->hasValue = hasValue;
    option->optional = optional;
    m_options.append(option);
    if (!optional)
        m_mandatoryOptions.append(option);
}

bool CmdLineParser::matches(const CmdLineOption *option, const QString &name)
{
    return !name.isEmpty() && (option->shortName == name || option->longName == name);
}

CmdLineOption *CmdLineParser::findOption(const QString &name) const
{
    for (CmdLineOption *option : m_options) {
        if (matches(option, name))
            return option;
    }
    return nullptr;
}

bool CmdLineParser::fail(const QString &message)
{
    m_errorText = message;
    return false;
}

bool CmdLineParser::parse(int argc, char **argv)
{
    m_parsedOptions.clear();
    for (CmdLineOption *option : qAsConst(m_options)) {
        option->parsed = false;
        option->value = QVariant();
    }

    for (int i = 1; i < argc; ++i) {
        const QString token = QString::fromUtf8(argv[i]);
        QString name;
        if (token.startsWith(m_longPrefix))
            name = token.mid(m_longPrefix.size());
        else if (token.startsWith(m_shortPrefix))
            name = token.mid(m_shortPrefix.size());
        else
            return fail(QStringLiteral("Unknown Token on cmdline: ") + token);

        CmdLineOption *option = findOption(name);
        if (!option)
            return fail(QStringLiteral("Unknown Parameter: ") + name);
        if (option->parsed)
            return fail(QStringLiteral("Parameter already parsed: ") + name);
        if (option->hasValue) {
            if (i + 1 >= argc)
                return fail(QStringLiteral("Missing parameter value: ") + name);
            ++i;
            option->value = QString::fromUtf8(argv[i]);
        }
        m_parsedOptions.append(option);
        option->parsed = true;
    }

    for (const CmdLineOption *option : qAsConst(m_mandatoryOptions)) {
        if (!m_parsedOptions.contains(const_cast<CmdLineOption *>(option)))
            return fail(QStringLiteral("Missing mandatory parameter: ") + option->displayName());
    }
    return true;
}

bool CmdLineParser::isSet(const QString &name) const
{
    for (const CmdLineOption *option : m_parsedOptions) {
        if (matches(option, name))
            return true;
    }
    return false;
}

QVariant CmdLineParser::value(const QString &name) const
{
    for (const CmdLineOption *option : m_parsedOptions) {
        if (matches(option, name))
            return option->value;
    }
    return QVariant();
}

void addConnectorOptions(CmdLineParser &parser)
{
    parser.addOption(QStringLiteral("a"), QStringLiteral("address"), true, true);
    parser.addOption(QStringLiteral("u"), QStringLiteral("username"), true, true);
    parser.addOption(QStringLiteral("p"), QStringLiteral("password"), true, true);
    parser.addOption(QStringLiteral("i"), QStringLiteral("interval"), true, true);
    parser.addOption(QStringLiteral("s"), QStringLiteral("autostart"), false, true);
}

quint64 intervalFromText(const QString &text)
{
    // The framework's own text-to-number conversion, as a variant holding the text converts: base 10, surrounding
    // white space and a leading "+" allowed; anything else, a sign "-" or an overflow, gives 0.
    bool ok = false;
    const quint64 seconds = text.toULongLong(&ok, 10);
    return ok ? seconds : 0;
}
