// The body of a tenant salt answer, turned into a salt. Checks: a salt is
// only ever the string member "salt" of a JSON object.
#include "fuzzsupport.h"

#include "sigilbox_p.h"

#include <QJsonDocument>
#include <QJsonObject>

int fuzzSaltJson(const uint8_t *data, size_t size)
{
    const QByteArray body = fuzzBytes(data, size);
    const QString salt = SigilboxPrivate::saltFromAnswer(body);
    if (!salt.isEmpty()) {
        const QJsonDocument document = QJsonDocument::fromJson(body);
        FUZZ_CHECK(document.isObject());
        FUZZ_CHECK(document.object().value(QLatin1String("salt")).toString() == salt);
    }
    return 0;
}

TQC_FUZZ_ENTRY(fuzzSaltJson)
