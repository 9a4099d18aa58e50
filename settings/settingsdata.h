#pragma once

#include "settings/apiversion.h"

#include <QDate>
#include <QString>
#include <QTime>

#include <cstdint>

// The setting values held by SettingsWdg, named after their tqc.ini keys.
struct SettingsData
{
    QString taddress;
    QString username;
    QString ttenantDomain = QStringLiteral("default");
    QString pwd;        // secret: credential store only
    QString pwdPrivacy; // secret: credential store only
    QString quarnTxtPath;
    QDate fromDate;
    QTime fromTime;
    quint64 lastCallId = 0;
    quint64 reorderCallId = 0;
    quint64 updateInterval = 300; // seconds
    quint64 callLimit = 0;
    std::uint32_t Tvers = V4;
    bool exclLocal = false;
    bool exclIncoming = false;
    bool exclOutcoming = false;
    bool https = false; // requests go to https://<address> on port 443
    QString httpsPin;   // SHA-256 of the exchange certificate the user accepted, lower-case hex; empty: none
};
