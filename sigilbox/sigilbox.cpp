#include "sigilbox.h"
#include "sigilbox_p.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

// Placeholder implementation; the real one replaces it.

Sigilbox::Sigilbox(QObject *parent) : QObject(parent), m_manager(new QNetworkAccessManager(this)) {}

Sigilbox::~Sigilbox()
{
    if (m_manager)
        m_manager->deleteLater();
}

QString Sigilbox::getTenantSalt(const QString &, const QHostAddress &, bool) { return {}; }
QString Sigilbox::calculateUserPassword(const QString &, const QString &) { return {}; }
QString Sigilbox::generateAuthHeader(const QString &, const QString &, const QString &, const QString &) { return {}; }
void Sigilbox::addAuthHeaderToRequest(QNetworkRequest *, const QString &, const QHostAddress &, const QString &,
                                      const QString &)
{
}
