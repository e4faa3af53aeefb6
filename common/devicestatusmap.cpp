/*
 * Implements the map's locked operations. Each holds the one lock for its whole body, so a
 * worker's address lookup never sees a store or erase half done.
 */
#include "devicestatusmap.h"

#include <QMutexLocker>

void DeviceStatusMap::store(const QString &id, const DeviceStatus &status)
{
    QMutexLocker locker(&lock);
    devices.insert_or_assign(id, status);
}

bool DeviceStatusMap::erase(const QString &id)
{
    QMutexLocker locker(&lock);
    return devices.erase(id);
}

std::optional<DeviceAddress> DeviceStatusMap::address(const QString &id) const
{
    QMutexLocker locker(&lock);
    const DeviceStatus *status = devices.find(id);
    if (!status)
        return std::nullopt;
    // The two strings are copied while the lock is held; a pointer into the map could not be used
    // after it is released.
    return DeviceAddress{status->ip, status->port};
}
