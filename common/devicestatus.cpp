/*
 * Gives a device value its text form and compares two status records field by field; every field
 * counts, so a change in rssi alone makes two records unequal.
 */
#include "devicestatus.h"

QString jsonText(const nlohmann::ordered_json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // Text from a device may be anything; invalid UTF-8 becomes U+FFFD.
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool DeviceStatus::operator==(const DeviceStatus &other) const
{
    return ip == other.ip && port == other.port && switch_on == other.switch_on && startup == other.startup
           && pulse == other.pulse && pulseWidth == other.pulseWidth && rssi == other.rssi;
}
