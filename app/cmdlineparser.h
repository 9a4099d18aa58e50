#pragma once

#include <QList>
#include <QString>
#include <QVariant>

// One registered command-line option.
struct CmdLineOption
{
    QString shortName;
    QVariant value;
    QString longName;
    bool hasValue = false;
    bool optional = true;
    bool parsed = false;

    QString displayName() const;
};

// A small option parser: options with a short and a long name, either name
// after either prefix, first-error reporting.
class CmdLineParser
{
public:
    CmdLineParser();
    CmdLineParser(const CmdLineParser &other);
    CmdLineParser &operator=(const CmdLineParser &other);
    ~CmdLineParser();

    // The process-wide default parser (two prefixes, no options).
    static const CmdLineParser &defaultParser();

    void addOption(const QString &shortName, const QString &longName, bool hasValue, bool optional);
    bool parse(int argc, char **argv);
    bool isSet(const QString &name) const;
    QVariant value(const QString &name) const;
    QString errorText() const { return m_errorText; }

private:
    QString m_shortPrefix;
    QString m_longPrefix;
    QString m_errorText;
    QList<CmdLineOption *> m_parsedOptions;
    QList<CmdLineOption *> m_options;
    QList<CmdLineOption *> m_mandatoryOptions;
};
