#pragma once

#include <QString>

#include <nlohmann/json.hpp>

// Last known state of one listed device, filled from its update events.
struct DeviceStatus
{
    QString ip;          // dotted IPv4 text
    QString port;        // decimal text
    bool switch_on = false;
    QString startup;     // "on", "off" or "stay" as the device says it
    bool pulse = false;
    nlohmann::ordered_json pulseWidth; // milliseconds, as the device reports it
    nlohmann::ordered_json rssi;       // as the device reports it

    bool operator==(const DeviceStatus &other) const;
    bool operator!=(const DeviceStatus &other) const { return !(*this == other); }
};

// A device value as text: a JSON string's own text, any other value written
// as one line of JSON.
QString jsonText(const nlohmann::ordered_json &value);

// Where to reach one device: the copy a command worker takes under the lock.
struct DeviceAddress
{
    QString ip;
    QString port;
};
