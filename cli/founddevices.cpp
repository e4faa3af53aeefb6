/*
 * Owns the discovery thread and, on the main thread, applies each event text it sends to the
 * device map through the tracker, then re-emits the outcome as applied. Waits use local event
 * loops so that events keep arriving. waitFor ends early once no asked ID is missing, while settle
 * always waits the full time.
 */
#include "founddevices.h"

#include "mdns_browserthread.h"

#include <QEventLoop>
#include <QTimer>

FoundDevices::FoundDevices(std::unique_ptr<MdnsEngine> engine)
    : discovery(std::make_unique<mDNS_BrowserThread>(std::move(engine)))
{
    connect(discovery.get(), &mDNS_BrowserThread::get_sub_new, this, &FoundDevices::apply);
    connect(discovery.get(), &mDNS_BrowserThread::discovery_status, this, &FoundDevices::statusChanged);
}

// Discovery is stopped and waited for, so that nothing reaches the map once
// it is gone. (tesk-cli itself ends without this: see CliSession.)
FoundDevices::~FoundDevices()
{
    discovery->requestInterruption();
    discovery->wait();
}

void FoundDevices::start()
{
    discovery->start();
}

void FoundDevices::apply(const QString &text)
{
    const DeviceTracker::Applied applied = tracker.apply(text);
    emit this->applied(applied.outcome, applied.id);
}

QStringList FoundDevices::missing(const QStringList &ids) const
{
    // An ID given twice is reported once, in first-seen order.
    QStringList absent;
    for (const QString &id : ids) {
        if (!devices.contains(id) && !absent.contains(id))
            absent << id;
    }
    return absent;
}

QStringList FoundDevices::waitFor(const QStringList &ids, int waitMs)
{
    // When every ID is already listed, no loop runs at all.
    if (missing(ids).isEmpty())
        return {};
    QEventLoop loop;
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    connect(this, &FoundDevices::applied, &loop, [&] {
        if (missing(ids).isEmpty())
            loop.quit();
    });
    loop.exec();
    return missing(ids);
}

void FoundDevices::settle(int waitMs)
{
    QEventLoop loop;
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    loop.exec();
}
