#pragma once

#include "devicestatus.h"
#include "orderedmap.h"

#include <QMutex>

#include <optional>

// The device status map: Device ID to status, in order of first insertion.
// Only its owner's thread changes it; workers on other threads read one
// device's address at a time. Every change and every such lookup hold the
// map's one lock. The owner's own reads need no lock, since no other thread
// writes.
class DeviceStatusMap
{
public:
    using const_iterator = OrderedMap<QString, DeviceStatus>::const_iterator;

    // Owner's thread only.
    void store(const QString &id, const DeviceStatus &status);
    bool erase(const QString &id);
    const DeviceStatus *find(const QString &id) const { return devices.find(id); }
    bool contains(const QString &id) const { return devices.contains(id); }
    int size() const { return devices.size(); }
    bool isEmpty() const { return devices.isEmpty(); }
    QList<QString> keys() const { return devices.keys(); }
    const_iterator begin() const { return devices.begin(); }
    const_iterator end() const { return devices.end(); }

    // Any thread: a copy of one device's address, or nothing when it is not
    // listed.
    std::optional<DeviceAddress> address(const QString &id) const;

private:
    mutable QMutex lock;
    OrderedMap<QString, DeviceStatus> devices;
};
