// What a peer of the control socket sends, as the engine and a view read it: lines taken off the stream, each a
// message or refused, and the records inside a message. Checks: a message is never longer than the bound, and a
// record that is taken comes back the same through its encoding (nothing half-read passes for a value).
#include "fuzzsupport.h"

#include "poll/controlprotocol.h"
#include "poll/enginefigures.h"

#include <QBuffer>

int fuzzControlMessage(const uint8_t *data, size_t size)
{
    QByteArray stream = fuzzBytes(data, size);
    QBuffer device(&stream);
    device.open(QIODevice::ReadOnly);
    for (int messages = 0; messages < 64; ++messages) {
        const qint64 before = device.pos();
        const ControlProtocol::Reading reading = ControlProtocol::readMessage(device);
        if (!reading.message) {
            if (reading.problem.isEmpty() || reading.fatal)
                break; // no whole line left, or the connection would be closed here
            continue;
        }
        FUZZ_CHECK(device.pos() - before <= ControlProtocol::MaxMessageBytes);
        const QJsonObject &message = *reading.message;
        QString problem;
        if (const std::optional<EngineFigures> f = EngineFigures::fromJson(message, &problem))
            FUZZ_CHECK(EngineFigures::fromJson(f->toJson(), &problem)->toJson() == f->toJson());
        const QJsonObject settings = message.value(QLatin1String("settings")).toObject();
        if (const std::optional<SettingsData> d =
                ControlProtocol::settingsFromJson(settings, SettingsData(), &problem)) {
            const QJsonObject again = ControlProtocol::settingsToJson(*d);
            const std::optional<SettingsData> back = ControlProtocol::settingsFromJson(again, SettingsData(), &problem);
            FUZZ_CHECK(back && ControlProtocol::settingsToJson(*back) == again);
        }
        const QJsonObject shown = message.value(QLatin1String("shown")).toObject();
        if (const std::optional<CdrPosition> p = ControlProtocol::positionFromJson(shown, &problem))
            FUZZ_CHECK(ControlProtocol::positionFromJson(ControlProtocol::positionToJson(*p), &problem) == p);
        ControlProtocol::editsFromJson(message.value(QLatin1String("edits")).toObject(), &problem);
    }
    return 0;
}

TQC_FUZZ_ENTRY(fuzzControlMessage)
