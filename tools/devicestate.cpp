/*
 * Turns the device's stored fields into its three outward forms: the compact data1 JSON, the TXT
 * entry list that embeds it, and the info object. The initial method seeds a fleet member from its
 * index.
 */
#include "devicestate.h"

namespace {

const char *onOff(bool on)
{
    return on ? "on" : "off";
}

} // namespace

QByteArray DeviceState::data1() const
{
    const nlohmann::ordered_json data = {
        {"switch", onOff(switchOn)},
        {"startup", startup.toStdString()},
        {"pulse", onOff(pulseOn)},
        {"pulseWidth", pulseWidth},
        {"rssi", rssi},
    };
    return QByteArray::fromStdString(data.dump());
}

QList<QByteArray> DeviceState::txtRecord() const
{
    return {
        "txtvers=1",
        "id=" + deviceId.toLatin1(),
        "type=tesk_plug",
        "apivers=1",
        "seq=" + QByteArray::number(seq),
        "data1=" + data1(),
    };
}

nlohmann::ordered_json DeviceState::info() const
{
    return {
        {"switch", onOff(switchOn)},
        {"startup", startup.toStdString()},
        {"pulse", onOff(pulseOn)},
        {"pulseWidth", pulseWidth},
        {"ssid", ssid.toStdString()},
        {"otaUnlock", otaUnlocked},
        {"fwVersion", fwVersion.toStdString()},
        {"deviceid", deviceId.toStdString()},
        {"signalStrength", rssi},
    };
}

DeviceState DeviceState::initial(int index, const QString &deviceId)
{
    // Varied but reproducible, so a fresh fleet does not look cloned.
    static const char *const startups[] = {"off", "on", "stay"};
    DeviceState state;
    state.deviceId = deviceId;
    // Index 4, for example, gives switch off (4 % 3 is 1), startup "on", pulse on (4 % 5 is 4),
    // width 2500 (500 × 5) and rssi -68 (28 % 45); widths run 500 to 3500 and rssi -40 to -84.
    state.switchOn = index % 3 == 0;
    state.startup = QLatin1String(startups[index % 3]);
    state.pulseOn = index % 5 == 4;
    state.pulseWidth = 500 * (1 + index % 7);
    state.rssi = -40 - (index * 7) % 45;
    return state;
}
