// The bytes of a tqc.ini, loaded the way the settings store loads it (Qt's
// INI reader, group "TQC", the key table with its conversions and clamps, the
// scrambled secrets). Checks: the clamps hold, and what is saved from the
// record reads back as the same record, with no secret in the written file.
#include "fuzzsupport.h"

#include "settings/settingsini.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

namespace {

const QTemporaryDir &scratch()
{
    static const QTemporaryDir dir;
    FUZZ_CHECK(dir.isValid());
    return dir;
}

SettingsData load(const QString &path, QString *pwd = nullptr, QString *pwdPrivacy = nullptr)
{
    SettingsData data;
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(SettingsIni::group());
    SettingsIni::read(ini, data);
    const QString scrambledPwd = ini.value(SettingsIni::pwdKey()).toString();
    const QString scrambledPrivacy = ini.value(SettingsIni::pwdPrivacyKey()).toString();
    if (pwd)
        *pwd = SettingsIni::unscramble(scrambledPwd);
    if (pwdPrivacy)
        *pwdPrivacy = SettingsIni::unscramble(scrambledPrivacy);
    ini.endGroup();
    return data;
}

void save(const QString &path, const SettingsData &data)
{
    QFile::remove(path);
    QSettings ini(path, QSettings::IniFormat);
    ini.setAtomicSyncRequired(false); // no fsync per input: a scratch file needs no durability
    ini.beginGroup(SettingsIni::group());
    SettingsIni::write(ini, data);
    ini.endGroup();
    ini.sync();
    FUZZ_CHECK(ini.status() == QSettings::NoError);
}

bool sameRecord(const SettingsData &a, const SettingsData &b)
{
    return a.taddress == b.taddress && a.username == b.username && a.ttenantDomain == b.ttenantDomain &&
           a.quarnTxtPath == b.quarnTxtPath && a.fromDate == b.fromDate && a.fromTime == b.fromTime &&
           a.lastCallId == b.lastCallId && a.reorderCallId == b.reorderCallId && a.updateInterval == b.updateInterval &&
           a.callLimit == b.callLimit && a.Tvers == b.Tvers && a.exclLocal == b.exclLocal &&
           a.exclIncoming == b.exclIncoming && a.exclOutcoming == b.exclOutcoming;
}

} // namespace

int fuzzSettingsIni(const uint8_t *data, size_t size)
{
    const QString input = scratch().filePath(QStringLiteral("tqc.ini"));
    {
        QFile file(input);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size));
    }
    QString pwd;
    QString pwdPrivacy;
    const SettingsData loaded = load(input, &pwd, &pwdPrivacy);
    FUZZ_CHECK(loaded.updateInterval >= SettingsIni::minUpdateInterval);
    FUZZ_CHECK(loaded.callLimit <= SettingsIni::maxCallLimit);

    // The interval is saved in whole minutes, so one save may round it down; from then on a save and a load
    // give back the record unchanged.
    const QString output = scratch().filePath(QStringLiteral("saved.ini"));
    save(output, loaded);
    const SettingsData once = load(output);
    save(output, once);
    const SettingsData twice = load(output);
    FUZZ_CHECK(sameRecord(once, twice));
    FUZZ_CHECK(once.updateInterval / 60 == loaded.updateInterval / 60 ||
               once.updateInterval == SettingsIni::minUpdateInterval);
    FUZZ_CHECK(once.taddress == loaded.taddress && once.username == loaded.username &&
               once.ttenantDomain == loaded.ttenantDomain && once.quarnTxtPath == loaded.quarnTxtPath);

    QSettings written(output, QSettings::IniFormat);
    written.beginGroup(SettingsIni::group());
    FUZZ_CHECK(!written.contains(SettingsIni::pwdKey()) && !written.contains(SettingsIni::pwdPrivacyKey()));
    return 0;
}

TQC_FUZZ_ENTRY(fuzzSettingsIni)
