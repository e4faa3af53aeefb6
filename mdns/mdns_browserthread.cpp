/*
 * run() starts the browse, then alternates a full pass over the listener's devices with about half
 * a second of waiting for change batches. Each update reads the engine's latest record and emits
 * its text, reused while the record is the same finding. A removal drops that cache entry.
 * Availability is checked before each batch, and the status signal fires only when it flips.
 */
#include "mdns_browserthread.h"

#include "deviceevent.h"

#include <QElapsedTimer>
#include <QStringList>

#include <algorithm>

namespace {
constexpr qint64 passPauseMs = 500;
// How often the pause looks whether the thread is to end.
constexpr qint64 pauseSliceMs = 50;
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
        QElapsedTimer paused;
        paused.start();
        // left is recomputed from the timer after each wait: with 480 ms elapsed the next wait is
        // min(20, 50) = 20 ms.
        for (qint64 left = passPauseMs; left > 0 && !isInterruptionRequested();
             left = passPauseMs - paused.elapsed())
            sendChanges(listener.waitForChanges(static_cast<unsigned long>(std::min(left, pauseSliceMs))));
    }
}

void mDNS_BrowserThread::run_pass()
{
    reportAvailability();

    // Changes are in this pass anyway.
    listener.takeChanges();
    // Loops over a local copy of the listener's map.
    const MyListener::ServiceMap snapshot = listener.services();
    for (const auto &entry : snapshot)
        sendUpdate(entry.first);

    sendRemovals(listener.removed());
}

void mDNS_BrowserThread::send_changes()
{
    sendChanges(listener.takeChanges());
}

void mDNS_BrowserThread::sendChanges(const MyListener::Changes &changes)
{
    // The status line must not lag behind the devices that the engine
    // reports: a device seen means the daemon is running.
    reportAvailability();
    for (const QString &name : changes.updated)
        sendUpdate(name);
    sendRemovals(changes.departed);
}

void mDNS_BrowserThread::sendRemovals(const QStringList &names)
{
    for (const QString &name : names) {
        sent_texts.remove(name);
        emit get_sub_new(DeviceEvent::removalText(DeviceEvent::deviceIdOf(name)));
    }
}

void mDNS_BrowserThread::sendUpdate(const QString &name)
{
    const std::optional<ServiceRecord> record = engine->latest(name);
    // No record yet, or no IPv4 address, means no event now; the next pass tries again.
    if (!record || record->address.size() < 4)
        return;
    emit get_sub_new(updateTextOf(name, *record));
}

QString mDNS_BrowserThread::updateTextOf(const QString &name, const ServiceRecord &record)
{
    // operator[] inserts an empty entry for a new name, whose empty text forces the first build.
    SentText &sent = sent_texts[name];
    if (sent.text.isEmpty() || !sent.record.sameFindingAs(record)) {
        sent.text = DeviceEvent::updateText(DeviceEvent::deviceIdOf(name), parseAddress(record.address),
                                            record.port, record.txt);
        sent.record = record;
    }
    return sent.text;
}

void mDNS_BrowserThread::reportAvailability()
{
    const bool available = engine->isAvailable();
    // engineAvailable starts true, so nothing is emitted until the engine is first reported
    // unavailable.
    if (available == engineAvailable)
        return;
    engineAvailable = available;
    emit discovery_status(available ? QString()
                                    : tr("Discovery paused: avahi-daemon is not running"));
}
