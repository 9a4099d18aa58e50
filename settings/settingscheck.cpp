#include "settings/settingscheck.h"

#include "settings/settingsini.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace SettingsCheck {

namespace {

QString text(const char *source)
{
    return QCoreApplication::translate("SettingsWdg", source);
}

Problem missing(const char *source)
{
    return {text("Informazione mancante"), text(source)};
}

Problem wrong(const char *source)
{
    return {text("Informazione non corretta"), text(source)};
}

} // namespace

Problem folderMissing()
{
    return missing("Il campo \"Path di salvataggio log\" è obbligatorio");
}

Problem usernameMissing()
{
    return missing("Il campo \"Username\" è obbligatorio");
}

Problem passwordMissing()
{
    return missing("Il campo \"Password\" è obbligatorio");
}

Problem addressMissing()
{
    return missing("L'indirizzo IP del TrelviaPBX non è valido");
}

Problem addressNotHostOnly()
{
    return wrong("L'indirizzo del TrelviaPBX deve essere solo un nome host o un indirizzo IP: senza \"http://\", "
                 "porta, percorso o spazi");
}

Problem allCallTypesExcluded()
{
    return wrong("Non possono essere escluse tutte le tipologie di chiamata!");
}

Problem positionUnknown()
{
    return {text("Posizione sconosciuta"),
            text("tqc.ini era vuoto o illeggibile e nessun altro file conosce l'ultima chiamata consegnata: indicare "
                 "l'ultimo CallId importato o la data da cui riprendere, altrimenti le chiamate già consegnate lo "
                 "sarebbero di nuovo.")};
}

Problem folderRefused(const QString &why)
{
    return {text("Informazione non corretta"), why};
}

bool isHostOnly(const QString &address)
{
    if (address.isEmpty())
        return false;
    const QHostAddress ip(address);
    if (!ip.isNull())
        return ip.scopeId().isEmpty();
    const QStringList labels = address.split(QLatin1Char('.'));
    for (const QString &label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) ||
            label.endsWith(QLatin1Char('-')))
            return false;
        for (const QChar c : label) {
            if (!c.isLetterOrNumber() && c != QLatin1Char('-') && c != QLatin1Char('_'))
                return false;
        }
    }
    return true;
}

QString folderWriteProblem(const QString &folder)
{
    const QFileInfo info(folder);
    // A folder that is not there yet (a share not mounted now, a folder the reader makes) is taken: the calls wait
    // for it and go out once it exists. Something else under that name can never take the file.
    if (!info.exists())
        return QString();
    if (!info.isDir())
        return QCoreApplication::translate("SettingsWdg", "\"%1\" non è una cartella")
            .arg(QDir::toNativeSeparators(folder));
    QFile probe(QDir(folder).filePath(QStringLiteral(".tqc-write-probe-%1").arg(QCoreApplication::applicationPid())));
    if (!probe.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return QCoreApplication::translate("SettingsWdg", "Nella cartella \"%1\" non si può scrivere: %2")
            .arg(QDir::toNativeSeparators(folder), probe.errorString());
    probe.close();
    probe.remove();
    return QString();
}

QVector<Problem> recordProblems(const SettingsData &d, bool positionRequired, SettingsStore::ProgressEdits edits)
{
    QVector<Problem> problems;
    if (d.quarnTxtPath.isEmpty()) {
        problems.append(folderMissing());
    } else {
        const QString why = folderWriteProblem(d.quarnTxtPath);
        if (!why.isEmpty())
            problems.append(folderRefused(why));
    }
    // A record from outside the form (a view of the engine) may carry anything; what goes into a request header,
    // a path or a log line must not hold a line end or another control character.
    const auto controlled = [](const QString &text) {
        return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.category() == QChar::Other_Control; });
    };
    for (const auto &[field, value] :
         {std::pair<const char *, const QString *>{"Path di salvataggio log", &d.quarnTxtPath},
          std::pair<const char *, const QString *>{"Username", &d.username},
          std::pair<const char *, const QString *>{"Dominio tenant", &d.ttenantDomain}}) {
        if (controlled(*value))
            problems.append(
                {text("Informazione non corretta"),
                 QCoreApplication::translate("SettingsWdg", "Il campo \"%1\" contiene caratteri non ammessi")
                     .arg(QLatin1String(field))});
    }
    if (d.username.isEmpty())
        problems.append(usernameMissing());
    if (d.pwd.isEmpty())
        problems.append(passwordMissing());
    if (d.taddress.isEmpty())
        problems.append(addressMissing());
    else if (!isHostOnly(d.taddress))
        problems.append(addressNotHostOnly());
    if (d.exclLocal && d.exclIncoming && d.exclOutcoming)
        problems.append(allCallTypesExcluded());
    if (positionRequired && !edits.any())
        problems.append(positionUnknown());
    if (d.Tvers != V3 && d.Tvers != V4 && d.Tvers != V4new)
        problems.append(wrong("La versione del TrelviaPBX non è valida"));
    if (d.updateInterval < SettingsIni::minUpdateInterval)
        problems.append(wrong("L'intervallo di aggiornamento deve essere di almeno 5 minuti"));
    if (d.callLimit > SettingsIni::maxCallLimit)
        problems.append(wrong("Il numero massimo di chiamate restituite non può superare 100000"));
    static const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
    if (!d.httpsPin.isEmpty() && !sha256.match(d.httpsPin).hasMatch())
        problems.append(wrong("L'impronta del certificato non è valida"));
    return problems;
}

} // namespace SettingsCheck
