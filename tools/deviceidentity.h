#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

// Who a simulated device is and where it lives. Everything follows from its
// index, so a fleet looks the same on every run.
struct DeviceIdentity
{
    int index = 0;
    QString id;            // 10 lower-case hex digits
    QHostAddress address;  // its own loopback address
    quint16 port = 0;

    QByteArray instanceName() const;  // "norvexa_" + id
    QByteArray hostName() const;      // "tesk-<id>.local"

    static QString idForIndex(int index);
    // Null address when `index` steps past the loopback network.
    static QHostAddress addressForIndex(const QHostAddress &first, int index);
    static DeviceIdentity forIndex(int index, const QHostAddress &firstAddress, quint16 firstPort);
};
