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
        for (unsigned long slept = 0; slept < passPauseMs && !isInterruptionRequested(); slept += pauseSliceMs) {
            msleep(pauseSliceMs);
            send_changes();
        }
    }
}

void mDNS_BrowserThread::run_pass()
{
    reportAvailability();

    // Changes are in this pass anyway.
    listener.takeChanged();
    const MyListener::ServiceMap snapshot = listener.services();
    for (const auto &entry : snapshot)
        sendUpdate(entry.first);

    const QStringList departed = listener.removed();
    for (const QString &name : departed)
        emit get_sub_new(DeviceEvent::removalText(DeviceEvent::deviceIdOf(name)));
}

void mDNS_BrowserThread::send_changes()
{
    for (const QString &name : listener.takeChanged())
        sendUpdate(name);
}

void mDNS_BrowserThread::sendUpdate(const QString &name)
{
    const std::optional<ServiceRecord> record = engine->latest(name);
    if (!record || record->address.size() < 4)
        return;
    emit get_sub_new(DeviceEvent::updateText(DeviceEvent::deviceIdOf(name),
                                             parseAddress(record->address), record->port,
                                             record->txt));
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
