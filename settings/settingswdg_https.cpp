/*
 * Runs the HTTPS part of the settings form: a TLS handshake started by a button shows the
 * exchange's certificate, and the user's answer can set or clear the pin in m_formPin. Success,
 * error and timeout of that handshake all end in certificateChecked(), which takes the first
 * outcome and drops the rest by comparing with m_certificateProbe. The pin stays in the form until
 * applyHttps() copies it into the edited record; refreshHttps() replaces it with the store's.
 */
#include "cdr/cdrrequestbuilder.h"
#include "cdr/cdrtls.h"
#include "settings/settingswdg.h"
#include "ui_settingsdlg.h"

#include <QMessageBox>
#include <QSslSocket>
#include <QTimer>

namespace {
// How long the certificate check waits for the exchange's handshake.
constexpr int CertificateCheckMs = 15000;
constexpr quint16 HttpsPort = 443;
} // namespace

void SettingsWdg::setUpHttps()
{
    connect(m_ui->chkHttps, &QCheckBox::toggled, this, &SettingsWdg::updateHttpsNote);
    connect(m_ui->pbHttpsCertificate, &QPushButton::clicked, this, &SettingsWdg::checkCertificate);
}

void SettingsWdg::refreshHttps()
{
    m_ui->chkHttps->setChecked(m_store->https());
    m_formPin = m_store->httpsPin();
    // Needed although toggled is connected: setChecked() emits it only when the state changes, and
    // then before m_formPin has its new value.
    updateHttpsNote();
}

// The pin is copied even with HTTPS off, so that unticking the box and ticking it again later does
// not lose it.
void SettingsWdg::applyHttps(SettingsData &edited) const
{
    edited.https = m_ui->chkHttps->isChecked();
    edited.httpsPin = m_formPin;
}

void SettingsWdg::updateHttpsNote()
{
    const bool https = m_ui->chkHttps->isChecked();
    // Off during a check, because m_certificateProbe can follow one socket at a time.
    m_ui->pbHttpsCertificate->setEnabled(https && !m_certificateProbe);
    QString note;
    QString fullNote;
    if (!https && m_ui->rbV3->isChecked()) {
        note = tr("Password V3 leggibile in rete");
        fullNote = tr("Senza HTTPS la password (V3) viaggia leggibile in rete: attivare HTTPS se il centralino lo "
                      "offre.");
    } else if (https && !m_formPin.isEmpty()) {
        const QString fingerprint = fingerprintText(QByteArray::fromHex(m_formPin.toLatin1()));
        note = tr("Certificato fissato: %1…").arg(fingerprint.left(23));
        fullNote = tr("Certificato fissato, SHA-256: %1").arg(fingerprint);
    }
    m_ui->lblHttpsNote->setText(note);
    m_ui->lblHttpsNote->setToolTip(fullNote);
}

bool SettingsWdg::askUser(const QString &text, bool question)
{
    if (m_askUser)
        return m_askUser(text, question);
    if (!question) {
        QMessageBox::information(this, tr("Certificato del centralino"), text);
        return true;
    }
    return QMessageBox::question(this, tr("Certificato del centralino"), text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

// Connects to the address in the form on port 443 and looks at the certificate the exchange presents. Nothing is
// sent over the connection: it ends once the handshake has shown the certificate.
void SettingsWdg::checkCertificate()
{
    const QString address = m_ui->txtTAddress->text().trimmed();
    if (address.isEmpty() || !isUsableExchangeAddress(address)) {
        askUser(tr("Indicare prima l'indirizzo del centralino (solo il nome o l'indirizzo IP)."), false);
        return;
    }
    auto *probe = new QSslSocket(this);
    m_certificateProbe = probe;
    m_probeErrors.clear();
    probe->setSslConfiguration(exchangeTlsConfiguration({}));
    probe->setPeerVerifyName(address);
    // ignoreSslErrors() must run inside this slot. Without it an unverified certificate ends the
    // handshake as an error and could not be offered for pinning. The kept errors later tell a
    // verified certificate from an unverified one.
    connect(probe, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            [this, probe](const QList<QSslError> &errors) {
                m_probeErrors = errors;
                // Only to see the certificate: the connection ends before anything is written to it.
                probe->ignoreSslErrors();
            });
    connect(probe, &QSslSocket::encrypted, this,
            [this, probe, address] { certificateChecked(probe, address, QString()); });
    connect(probe, &QAbstractSocket::errorOccurred, this,
            [this, probe, address] { certificateChecked(probe, address, probe->errorString()); });
    // With the probe as context, the timer dies with the socket.
    QTimer::singleShot(CertificateCheckMs, probe, [this, probe, address] {
        certificateChecked(probe, address, tr("nessuna risposta entro %1 s").arg(CertificateCheckMs / 1000));
    });
    updateHttpsNote();
    probe->connectToHostEncrypted(address, HttpsPort);
}

void SettingsWdg::certificateChecked(QSslSocket *probe, const QString &address, const QString &failure)
{
    if (probe != m_certificateProbe)
        return;
    // Cleared before abort(), so that a signal raised while closing is dropped by the test above,
    // and before updateHttpsNote(), which then enables the button again.
    m_certificateProbe = nullptr;
    const QSslCertificate certificate = probe->peerCertificate();
    probe->abort();
    // Deletion is deferred because this can run inside one of the probe's own signals.
    probe->deleteLater();
    updateHttpsNote();

    if (!failure.isEmpty() || certificate.isNull()) {
        askUser(tr("Nessun certificato da %1 sulla porta 443: %2").arg(address, failure), false);
        return;
    }
    // Lower-case hex without separators, the form compared with m_formPin below.
    const QString pin = QString::fromLatin1(certificateSha256(certificate).toHex());
    const QString details = tr("Impronta SHA-256:\n%1\nSoggetto: %2")
                                .arg(fingerprintText(certificateSha256(certificate)), subjectText(certificate));
    // With pin A held and an unverified certificate B presented, yes makes B the pin and no keeps
    // A. If B is verified instead, yes clears A and no keeps it.
    if (m_probeErrors.isEmpty()) {
        if (m_formPin.isEmpty()) {
            askUser(tr("Il certificato di %1 è verificato da un'autorità attendibile.\n\n%2").arg(address, details),
                    false);
        } else if (askUser(tr("Il certificato di %1 è verificato da un'autorità attendibile.\n\n%2\n\nTogliere il "
                              "certificato fissato e affidarsi alle autorità?")
                               .arg(address, details),
                           true)) {
            m_formPin.clear();
        }
    } else if (pin == m_formPin) {
        askUser(tr("Il certificato di %1 è quello fissato.\n\n%2").arg(address, details), false);
    } else if (askUser(tr("Il certificato di %1 non è verificato (%2).\n\n%3\n\nConfrontare l'impronta con quella "
                          "mostrata dal centralino. Fissare questo certificato? Il connettore accetterà solo questo.")
                           .arg(address, certificateRefusalReason(m_probeErrors, false), details),
                       true)) {
        // Changes only the form: the Cancel button brings the store's pin back through
        // refreshForm().
        m_formPin = pin;
    }
    updateHttpsNote();
}
