// Discovery on the test LAN (scripts/mdns-lan.sh): fleets on two device
// hosts, seen from the PC through its own avahi-daemon. A host that drops
// off the LAN without a goodbye leaves within the bound while the live
// devices stay prompt, it is listed again soon after its return, and a
// lossy link removes no live device.
#include "avahiengine.h"
#include "deviceevent.h"
#include "deviceidentity.h"
#include "mdns_browserthread.h"
#include "simclient.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <memory>

namespace {

constexpr int devicesPerHost = 3;
constexpr quint16 firstPort = 8081;
// How long the link loses packets. The full check, 600 s, is run by hand
// with TESK_LOSS_SECONDS=600 and QTEST_FUNCTION_TIMEOUT above that (ms).
const int lossSeconds = qEnvironmentVariableIsSet("TESK_LOSS_SECONDS")
                                ? qEnvironmentVariableIntValue("TESK_LOSS_SECONDS")
                                : 60;

// From a relay command to its event: the device's reply, its daemon's
// announcement and the tool's share. Under the sanitizer the devices and the
// tool all run several times slower, and on a small shared machine a change
// has taken just over a second there; the shipped build keeps the second.
#ifdef TESK_SANITIZED_BUILD
constexpr qint64 promptMs = 2000;
#else
constexpr qint64 promptMs = 1000;
#endif

int deviceIndex(int host, int slot)
{
    return (host - 1) * devicesPerHost + slot;
}

QString deviceId(int host, int slot)
{
    return DeviceIdentity::idForIndex(deviceIndex(host, slot));
}

struct Event
{
    qint64 ms;
    QString id;
    bool removal;
    bool switchOn;
};

} // namespace

class DiscoveryLanTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void deadHostLeavesWhileLiveDevicesStayPrompt();
    void returningHostIsListedAgain();
    void lossyLinkRemovesNoLiveDevice();

private:
    void record(const QString &text);
    // When the first event since `sinceMs` for `id` came that is a removal,
    // or an update (with the relay state `switchOn` when given); -1: none.
    qint64 firstRemoval(const QString &id, qint64 sinceMs) const;
    qint64 firstUpdate(const QString &id, qint64 sinceMs, std::optional<bool> switchOn = {}) const;
    qint64 relayLatency(int host, int slot, bool on);

    QProcess sims[2];
    std::unique_ptr<mDNS_BrowserThread> discovery;
    QElapsedTimer clock;
    QVector<Event> events;
};

void DiscoveryLanTest::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIntValue("TESK_LAN_HOSTS") >= 2, "run me in scripts/mdns-lan.sh");
    for (int host = 1; host <= 2; ++host) {
        QCOMPARE(SimClient::startLanFleet(sims[host - 1], host, deviceIndex(host, 0),
                                          devicesPerHost, {"--drift", "0"}),
                 QStringLiteral("tesk-sim: %1 devices ready").arg(devicesPerHost));
    }
    clock.start();
    discovery = std::make_unique<mDNS_BrowserThread>(std::make_unique<AvahiEngine>());
    connect(discovery.get(), &mDNS_BrowserThread::get_sub_new, this, &DiscoveryLanTest::record);
    discovery->start();
    for (int host = 1; host <= 2; ++host) {
        for (int slot = 0; slot < devicesPerHost; ++slot)
            QTRY_VERIFY_WITH_TIMEOUT(firstUpdate(deviceId(host, slot), 0) >= 0, 20000);
    }
}

void DiscoveryLanTest::cleanupTestCase()
{
    if (discovery) {
        discovery->requestInterruption();
        discovery->wait(5000);
    }
    discovery.reset();
    for (QProcess &sim : sims)
        SimClient::stopFleet(sim);
}

void DiscoveryLanTest::record(const QString &text)
{
    const DeviceEvent::Parsed parsed = DeviceEvent::parse(text);
    if (const auto *update = std::get_if<DeviceEvent::Update>(&parsed))
        events.append({clock.elapsed(), update->id, false, update->status.switch_on});
    else if (const auto *removal = std::get_if<DeviceEvent::Removal>(&parsed))
        events.append({clock.elapsed(), removal->id, true, false});
}

qint64 DiscoveryLanTest::firstRemoval(const QString &id, qint64 sinceMs) const
{
    for (const Event &event : events) {
        if (event.ms >= sinceMs && event.id == id && event.removal)
            return event.ms;
    }
    return -1;
}

qint64 DiscoveryLanTest::firstUpdate(const QString &id, qint64 sinceMs, std::optional<bool> switchOn) const
{
    for (const Event &event : events) {
        if (event.ms >= sinceMs && event.id == id && !event.removal
            && (!switchOn || event.switchOn == *switchOn))
            return event.ms;
    }
    return -1;
}

// Switches a relay and waits for the update that shows it: the time from
// sending the command to that event, or -1.
qint64 DiscoveryLanTest::relayLatency(int host, int slot, bool on)
{
    const QString id = deviceId(host, slot);
    const qint64 sent = clock.elapsed();
    const QByteArray reply = SimClient::post(
            SimClient::lanDeviceAddress(host, slot), quint16(firstPort + slot), "/zeroconf/switch",
            "{\"deviceid\": \"" + id.toLatin1() + "\", \"data\": {\"switch\": \""
                    + (on ? "on" : "off") + "\"}}");
    if (!reply.endsWith("\"error\":0}"))
        return -1;
    if (!QTest::qWaitFor([&] { return firstUpdate(id, sent, on) >= 0; }, 5000))
        return -1;
    return firstUpdate(id, sent, on) - sent;
}

// Host 2 loses its link without a goodbye. Its devices must be removed
// within 10 s, while relay changes on host 1 keep reaching the table
// within a second.
void DiscoveryLanTest::deadHostLeavesWhileLiveDevicesStayPrompt()
{
    const qint64 cut = clock.elapsed();
    QCOMPARE(SimClient::runLan("TESK_LAN_CUT", {"2"}), 0);

    QList<qint64> latencies;
    for (int change = 0; clock.elapsed() - cut < 11000 && change < 40; ++change) {
        latencies << relayLatency(1, change % devicesPerHost, change % 2 == 0);
        QTest::qWait(300);
    }
    for (const qint64 latency : latencies)
        QVERIFY2(latency >= 0 && latency <= promptMs, qPrintable(QString::number(latency)));

    for (int slot = 0; slot < devicesPerHost; ++slot) {
        const qint64 removed = firstRemoval(deviceId(2, slot), cut);
        QVERIFY2(removed >= 0 && removed - cut <= 10000,
                 qPrintable(QStringLiteral("%1 removed after %2 ms").arg(deviceId(2, slot)).arg(removed - cut)));
        QCOMPARE(firstRemoval(deviceId(1, slot), 0), qint64(-1));
    }
    std::sort(latencies.begin(), latencies.end());
    qInfo("relay to event with host 2 dead: %lld changes, median %lld ms, max %lld ms",
          qint64(latencies.size()), latencies[latencies.size() / 2], latencies.last());
}

// Back on the LAN, the devices of host 2 are listed again, and their
// removal events stop.
void DiscoveryLanTest::returningHostIsListedAgain()
{
    const qint64 mended = clock.elapsed();
    QCOMPARE(SimClient::runLan("TESK_LAN_MEND", {"2"}), 0);
    for (int slot = 0; slot < devicesPerHost; ++slot) {
        QTRY_VERIFY_WITH_TIMEOUT(firstUpdate(deviceId(2, slot), mended) >= 0, 10000);
        const qint64 back = firstUpdate(deviceId(2, slot), mended) - mended;
        qInfo("%s listed again %lld ms after its link came back", qPrintable(deviceId(2, slot)), back);
        QVERIFY2(back <= 3000, qPrintable(QString::number(back)));
    }
    const qint64 listed = clock.elapsed();
    QTest::qWait(1500);
    for (int slot = 0; slot < devicesPerHost; ++slot)
        QCOMPARE(firstRemoval(deviceId(2, slot), listed), qint64(-1));
}

// 20 % of host 1's packets are lost each way. No live device may go.
void DiscoveryLanTest::lossyLinkRemovesNoLiveDevice()
{
    const qint64 start = clock.elapsed();
    QCOMPARE(SimClient::runLan("TESK_LAN_LOSSY", {"1"}), 0);
    QTest::qWait(lossSeconds * 1000);
    QCOMPARE(SimClient::runLan("TESK_LAN_LOSSLESS", {"1"}), 0);
    for (int host = 1; host <= 2; ++host) {
        for (int slot = 0; slot < devicesPerHost; ++slot)
            QCOMPARE(firstRemoval(deviceId(host, slot), start), qint64(-1));
    }
    // And the link still carries changes.
    QVERIFY(relayLatency(1, 0, true) >= 0);
}

QTEST_GUILESS_MAIN(DiscoveryLanTest)
#include "tst_discovery_lan.moc"
