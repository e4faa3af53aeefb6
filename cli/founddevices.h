#pragma once

#include "devicestatusmap.h"
#include "devicetracker.h"

#include <QObject>
#include <QStringList>

#include <memory>

class MdnsEngine;
class mDNS_BrowserThread;

// Discovery for one command-line run: the discovery thread, and the device
// status map that its events keep on the main thread, as the window keeps
// its own. Waiting runs the event loop, so the map stays current meanwhile.
class FoundDevices : public QObject
{
    Q_OBJECT

public:
    explicit FoundDevices(std::unique_ptr<MdnsEngine> engine);
    ~FoundDevices() override;

    void start();
    const DeviceStatusMap &map() const { return devices; }

    // Waits until every one of `ids` is listed or `waitMs` is over; gives
    // those still missing, in their order.
    QStringList waitFor(const QStringList &ids, int waitMs);
    // Waits the whole `waitMs`: whatever is listed then was found within it.
    void settle(int waitMs);

signals:
    void applied(DeviceTracker::Outcome outcome, const QString &id);
    // While discovery cannot run, the reason; empty once it runs again.
    void statusChanged(const QString &text);

private:
    void apply(const QString &text);
    QStringList missing(const QStringList &ids) const;

    DeviceStatusMap devices;
    DeviceTracker tracker{devices};
    // Declared after the map, which its events reach until it has stopped.
    std::unique_ptr<mDNS_BrowserThread> discovery;
};
