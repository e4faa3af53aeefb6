/*
 * Creates one SimDevice per slot and wires its TXT and presence changes to the shared Avahi
 * publisher under the same slot index. It waits until each slot's announcement has been
 * established once, then declares the fleet ready and starts fault cycles and signal drift.
 * Shutdown stops drift, then withdraws announcements in small batches on a timer before emitting
 * stopped.
 */
#include "fleet.h"

#include "simdevice.h"

#include <cstdio>

namespace {

constexpr int driftTickMs = 250;
// A burst of goodbyes for a large fleet overruns the receivers' socket
// buffers and leaves stale services in their caches; a steady trickle
// does not.
constexpr int withdrawTickMs = 10;
// At 20 per 10 ms tick, a fleet of 1000 is withdrawn in 50 ticks, about half a second.
constexpr int withdrawPerTick = 20;

} // namespace

Fleet::Fleet(const SimOptions &options, QObject *parent)
    : QObject(parent)
    , options(options)
    , publisher(options.count, options.interfaceName)
    , establishedOnce(options.count, false)
{
    connect(&publisher, &AvahiPublisher::established, this, &Fleet::onEstablished);
    connect(&publisher, &AvahiPublisher::failed, this, &Fleet::onFailed);
    connect(&publisher, &AvahiPublisher::clientFailed, this, &Fleet::fatal);
    connect(&driftTimer, &QTimer::timeout, this, &Fleet::driftSome);
    connect(&withdrawTimer, &QTimer::timeout, this, &Fleet::withdrawSome);
}

bool Fleet::start(QString *error)
{
    // The recorder opens before the publisher starts, so a bad record file fails start with
    // nothing announced.
    if (!options.recordFile.isEmpty() && !recorder.open(options.recordFile, error))
        return false;
    if (!publisher.start(error))
        return false;
    RequestRecorder *record = options.recordFile.isEmpty() ? nullptr : &recorder;
    for (int index = 0; index < options.count; ++index) {
        const DeviceIdentity identity = DeviceIdentity::forIndex(index, options.firstAddress, options.firstPort,
                                                                   options.firstIndex);
        auto *device = new SimDevice(identity, options.faults.value(index), record, this);
        devices.push_back(device);
        connect(device, &SimDevice::txtChanged, this,
                [this, index](const QList<QByteArray> &txt) { publisher.updateTxt(index, txt); });
        // Publishing and withdrawing go by slot index, the same numbering the publisher was sized
        // by in the constructor.
        connect(device, &SimDevice::presenceChanged, this, [this, index, device](bool present) {
            if (present)
                publisher.publish(index, device->service());
            else
                publisher.withdraw(index);
        });
        // A device that cannot go online aborts start at once; devices already created stay as
        // children of the fleet.
        if (!device->goOnline(error))
            return false;
    }
    return true;
}

void Fleet::onEstablished(int index)
{
    // A later establishment of the same slot is not counted again, so ready is emitted at most
    // once.
    if (establishedOnce[index])
        return;
    establishedOnce[index] = true;
    if (++establishedCount < options.count)
        return;
    isReady = true;
    for (SimDevice *device : devices)
        device->startFaultCycles();
    if (options.driftSeconds > 0)
        driftTimer.start(driftTickMs);
    emit ready(options.count);
}

void Fleet::onFailed(int index, const QString &reason)
{
    const QString text = QStringLiteral("%1: %2").arg(devices[size_t(index)]->deviceIdentity().id, reason);
    // Before the ready line nothing may be half-published; later a single
    // device's trouble must not take the fleet down.
    if (isReady)
        std::fprintf(stderr, "tesk-sim: %s\n", qPrintable(text));
    else
        emit fatal(text);
}

void Fleet::driftSome()
{
    // Spreads the drift evenly: every device once per period, a slice of
    // the fleet per tick.
    const int ticksPerPeriod = options.driftSeconds * 1000 / driftTickMs;
    // With driftSeconds 5, ticksPerPeriod is 20, so tick 3 drifts devices 3, 23, 43 and so on.
    for (size_t index = size_t(driftTick); index < devices.size(); index += size_t(ticksPerPeriod))
        devices[index]->driftSignal();
    driftTick = (driftTick + 1) % ticksPerPeriod;
}

void Fleet::stop()
{
    driftTimer.stop();
    withdrawTimer.start(withdrawTickMs);
}

void Fleet::withdrawSome()
{
    // withdrawn persists across ticks, so each tick resumes where the last one stopped.
    const int end = qMin(withdrawn + withdrawPerTick, int(devices.size()));
    for (; withdrawn < end; ++withdrawn)
        publisher.withdraw(withdrawn);
    if (withdrawn < int(devices.size()))
        return;
    withdrawTimer.stop();
    emit stopped();
}
