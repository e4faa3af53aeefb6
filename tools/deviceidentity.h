#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

// Who a simulated device is and where it lives. Everything follows from its
// index, so a fleet looks the same on every run.
struct DeviceIdentity
{
    int index = 0;         // names it: gives its ID and first state
    QString id;            // 10 lower-case hex digits
    QHostAddress address;  // its own address
    quint16 port = 0;

    QByteArray instanceName() const;  // "norvexa_" + id
    QByteArray hostName() const;      // "tesk-<id>.local"

    static QString idForIndex(int index);
    // Null address when `index` steps out of the /8 network of `first`.
    static QHostAddress addressForIndex(const QHostAddress &first, int index);
    // Device `slot` of a fleet whose slot 0 has the index `firstIndex`: the
    // index names the device, the slot places it. Fleets on several hosts
    // thus never share an ID.
    static DeviceIdentity forIndex(int slot, const QHostAddress &firstAddress, quint16 firstPort, int firstIndex = 0);
};
