#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

// What a simulated device knows about itself; what it announces and
// reports is derived from this.
struct DeviceState
{
    QString deviceId;
    bool switchOn = false;
    QString startup = QStringLiteral("off");
    bool pulseOn = false;
    qint64 pulseWidth = 500;
    int rssi = -50;
    QString ssid = QStringLiteral("SimLAN");
    QString password;
    QString fwVersion = QStringLiteral("3.5.1");
    bool otaUnlocked = false;
    bool busy = false;  // flashing or rebooting
    quint32 seq = 1;

    // The "data1" TXT value: compact JSON, member order fixed.
    QByteArray data1() const;
    // The TXT record as key=value entries, in announcement order.
    QList<QByteArray> txtRecord() const;
    nlohmann::ordered_json info() const;

    static DeviceState initial(int index, const QString &deviceId);
};
