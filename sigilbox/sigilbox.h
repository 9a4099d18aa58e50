#pragma once

#include "sigilbox_export.h"

#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkRequest;

// Signs requests to the exchange's REST interface with the salted
// "X-authenticate" header, fetching and caching the tenant's salt.
class SIGILBOX_EXPORT Sigilbox : public QObject
{
    Q_OBJECT

public:
    explicit Sigilbox(QObject *parent = nullptr);
    ~Sigilbox() override;

    QString getTenantSalt(const QString &tenant, const QHostAddress &address, bool secure);
    QString calculateUserPassword(const QString &password, const QString &salt);
    QString generateAuthHeader(const QString &username, const QString &domain, const QString &password,
                               const QString &salt);
    void addAuthHeaderToRequest(QNetworkRequest *request, const QString &tenant, const QHostAddress &address,
                                const QString &username, const QString &password);

private:
    friend class SigilboxPrivate;
    QNetworkAccessManager *m_manager = nullptr;
    QMutex m_mutex;
    QMap<QString, QString> m_saltCache;
};
