#include "app/cmdlineparser.h"

// Placeholder implementation; the real parser replaces it.

QString CmdLineOption::displayName() const { return {}; }

CmdLineParser::CmdLineParser() : m_shortPrefix(QStringLiteral("-")), m_longPrefix(QStringLiteral("--")) {}
CmdLineParser::CmdLineParser(const CmdLineParser &other)
    : m_shortPrefix(other.m_shortPrefix)
    , m_longPrefix(other.m_longPrefix)
{
}
CmdLineParser &CmdLineParser::operator=(const CmdLineParser &) { return *this; }
CmdLineParser::~CmdLineParser() { qDeleteAll(m_options); }
const CmdLineParser &CmdLineParser::defaultParser()
{
    static CmdLineParser parser;
    return parser;
}
void CmdLineParser::addOption(const QString &, const QString &, bool, bool) {}
bool CmdLineParser::parse(int, char **) { return true; }
bool CmdLineParser::isSet(const QString &) const { return false; }
QVariant CmdLineParser::value(const QString &) const { return {}; }
