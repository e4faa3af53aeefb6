#include "mdns_browserthread.h"

#include "deviceevent.h"

#include <QStringList>

namespace {
constexpr unsigned long passPauseMs = 500;
constexpr unsigned long pauseSliceMs = 50;
}

const QString mDNS_BrowserThread::serviceType = QStringLiteral("_norvexa._tcp.local.");

mDNS_BrowserThread::mDNS_BrowserThread(std::unique_ptr<MdnsEngine> engine, QObject *parent)
    : QThread(parent), engine(std::move(engine))
{
}

QString mDNS_BrowserThread::parseAddress(const QByteArray &address)
{
    QStringList parts;
    for (int i = 0; i < 4 && i < address.size(); ++i)
        parts << QString::number(static_cast<quint8>(address[i]));
    return parts.join('.');
}

void mDNS_BrowserThread::start_browse()
{
    engine->browse(serviceType, &listener);
}

void mDNS_BrowserThread::run()
{
    start_browse();
    // Nothing in the program stops discovery; the check lets a test end it.
    while (!isInterruptionRequested()) {
        run_pass();
        for (unsigned long slept = 0; slept < passPauseMs && !isInterruptionRequested(); slept += pauseSliceMs)
            msleep(pauseSliceMs);
    }
}

void mDNS_BrowserThread::run_pass()
{
    reportAvailability();

    const MyListener::ServiceMap snapshot = listener.services();
    for (const auto &[name, stored] : snapshot) {
        const std::optional<ServiceRecord> fresh = engine->resolve(stored.type, name);
        if (!fresh || fresh->address.size() < 4)
            continue;
        emit get_sub_new(DeviceEvent::updateText(DeviceEvent::deviceIdOf(name),
                                                 parseAddress(fresh->address), fresh->port,
                                                 fresh->txt));
    }

    const QStringList departed = listener.removed();
    for (const QString &name : departed)
        emit get_sub_new(DeviceEvent::removalText(DeviceEvent::deviceIdOf(name)));
}

void mDNS_BrowserThread::reportAvailability()
{
    const bool available = engine->isAvailable();
    if (available == engineAvailable)
        return;
    engineAvailable = available;
    emit discovery_status(available ? QString()
                                    : tr("Discovery paused: avahi-daemon is not running"));
}
