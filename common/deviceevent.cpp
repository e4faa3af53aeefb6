#include "deviceevent.h"

#include <QStringList>

#include <optional>

namespace DeviceEvent {

namespace {

using Json = nlohmann::ordered_json;

// TXT bytes may be anything; invalid UTF-8 becomes U+FFFD rather than
// making the whole event unwritable.
std::string dumpOneLine(const Json &json)
{
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string toStd(const QByteArray &bytes)
{
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// "off" anywhere in the text means off; any other text means on.
bool isOn(const Json &text)
{
    return text.get<std::string>().find("off") == std::string::npos;
}

std::optional<DeviceStatus> decodeState(const QString &ip, const QString &port, const QString &txtLine)
{
    const Json txt = Json::parse(txtLine.toStdString(), nullptr, false);
    if (!txt.is_object())
        return std::nullopt;
    const auto data1 = txt.find("data1");
    if (data1 == txt.end() || !data1->is_string())
        return std::nullopt;
    const Json state = Json::parse(data1->get<std::string>(), nullptr, false);
    if (!state.is_object())
        return std::nullopt;
    for (const char *member : {"switch", "startup", "pulse", "pulseWidth", "rssi"}) {
        if (!state.contains(member))
            return std::nullopt;
    }
    if (!state["switch"].is_string() || !state["pulse"].is_string())
        return std::nullopt;

    DeviceStatus status;
    status.ip = ip;
    status.port = port;
    status.switch_on = isOn(state["switch"]);
    status.startup = jsonText(state["startup"]);
    status.pulse = isOn(state["pulse"]);
    status.pulseWidth = state["pulseWidth"];
    status.rssi = state["rssi"];
    return status;
}

} // namespace

QString updateText(const QString &id, const QString &ip, quint16 port, const TxtEntries &txt)
{
    Json properties = Json::object();
    for (const auto &entry : txt) {
        const std::string key = toStd(entry.first);
        // DNS-SD: only the first entry of a key counts.
        if (!properties.contains(key))
            properties[key] = toStd(entry.second);
    }
    return id + '\n' + ip + '\n' + QString::number(port) + '\n'
           + QString::fromStdString(dumpOneLine(properties));
}

QString removalText(const QString &id)
{
    return id + QStringLiteral("\nDEL");
}

QString deviceIdOf(const QString &instanceName)
{
    return instanceName.mid(8, 10);
}

Parsed parse(const QString &text)
{
    // Exactly two or four lines: a Device ID taken from a name that holds
    // line feeds of its own shifts every line after it, and could read as
    // the removal of another ID.
    const QStringList lines = text.split('\n');
    if (lines.size() == 2 && lines[1] == QLatin1String("DEL"))
        return Removal{lines[0]};
    if (lines.size() != 4)
        return Invalid{};
    const std::optional<DeviceStatus> status = decodeState(lines[1], lines[2], lines[3]);
    if (!status)
        return Invalid{};
    return Update{lines[0], *status};
}

} // namespace DeviceEvent
