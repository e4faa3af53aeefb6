// A device's instance label and TXT record, as on the wire, through the
// device update event and its decode into a device status record, as
// discovery and the main window make them.
#include "deviceevent.h"
#include "devicestatus.h"
#include "fuzzcheck.h"
#include "inchingduration.h"

#include <cstdint>
#include <optional>

namespace {

// Length-prefixed strings; nothing when one runs past the end.
std::optional<QVector<QByteArray>> strings(const QByteArray &wire)
{
    QVector<QByteArray> found;
    for (int at = 0; at < wire.size();) {
        const int length = quint8(wire[at]);
        if (at + 1 + length > wire.size())
            return std::nullopt;
        found.append(wire.mid(at + 1, length));
        at += 1 + length;
    }
    return found;
}

// Each TXT string as key=value; one without "=" is a key alone.
DeviceEvent::TxtEntries entries(const QVector<QByteArray> &txt)
{
    DeviceEvent::TxtEntries split;
    for (const QByteArray &entry : txt) {
        const int equals = entry.indexOf('=');
        split.append(equals < 0 ? qMakePair(entry, QByteArray()) : qMakePair(entry.left(equals), entry.mid(equals + 1)));
    }
    return split;
}

void checkWidthSplit(const nlohmann::ordered_json &width)
{
    const InchingDuration::Fields fields = InchingDuration::split(width);
    require(fields.minutes >= 0 && fields.seconds >= 0 && fields.seconds < 60, "fields in range");
    if (!width.is_number_unsigned())
        return;
    const quint64 w = width.get<quint64>();
    const quint64 shown = quint64(fields.minutes) * 60000 + quint64(fields.seconds) * 1000 + (fields.halfSecond ? 500 : 0);
    require(shown <= w && w - shown < (fields.halfSecond ? 1 : 1000), "width split exactly");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<QVector<QByteArray>> parts
            = strings(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)));
    if (!parts || parts->isEmpty())
        return 0;
    const QString name = QString::fromUtf8(parts->first()) + QStringLiteral("._norvexa._tcp.local.");
    const QString id = DeviceEvent::deviceIdOf(name);
    const QString text = DeviceEvent::updateText(id, QStringLiteral("10.77.1.10"), 8081, entries(parts->mid(1)));

    const DeviceEvent::Parsed event = DeviceEvent::parse(text);
    require(!std::holds_alternative<DeviceEvent::Removal>(event), "an update never reads as a removal");
    if (const auto *update = std::get_if<DeviceEvent::Update>(&event)) {
        require(update->id == id, "the update is the device's own");
        require(update->status.ip == QLatin1String("10.77.1.10") && update->status.port == QLatin1String("8081"),
                "address and port kept");
        // What the table and the inching dialog make of it.
        jsonText(update->status.rssi);
        checkWidthSplit(update->status.pulseWidth);
    }
    return 0;
}
