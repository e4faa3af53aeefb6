// A large fleet on the test LAN (scripts/mdns-lan.sh): 400 devices that
// come up at once on two device hosts. Every device is listed soon, none is
// ever removed, and each keeps getting its updates at the usual cadence.
// The devices of host 1 announce a drifting signal; those of host 2 stay
// quiet, so only the answers to the probes keep them listed: when those
// answers are lost, as in a flood that overflows the probe socket, live
// devices are given up and listed again, by the hundred.
#include "avahiengine.h"
#include "deviceevent.h"
#include "deviceidentity.h"
#include "mdns_browserthread.h"
#include "simclient.h"

#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

constexpr int hosts = 2;
constexpr int devicesPerHost = 200;
constexpr int devices = hosts * devicesPerHost;
constexpr qint64 listedWithinMs = 30000;
constexpr qint64 watchMs = 40000;
// Updates come every 500 ms; six times that leaves room for a loaded
// machine (the sanitizer build has seen 1.5 s), while a device given up
// misses them for many seconds.
constexpr qint64 longestUpdateGapMs = 3000;

QString deviceId(int index)
{
    return DeviceIdentity::idForIndex(index);
}

} // namespace

class FleetLanTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyDeviceIsListedSoon();
    void fleetStaysListedAtTheUsualCadence();

private:
    void record(const QString &text);
    int listedCount() const;
    // The longest time in [fromMs, toMs] without an update for `id`.
    qint64 longestGap(const QString &id, qint64 fromMs, qint64 toMs) const;

    QProcess sims[hosts];
    std::unique_ptr<mDNS_BrowserThread> discovery;
    QElapsedTimer clock;
    QHash<QString, QVector<qint64>> updates;
    QHash<QString, QVector<qint64>> removals;
};

void FleetLanTest::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIntValue("TESK_LAN_HOSTS") >= hosts, "run me in scripts/mdns-lan.sh");
    for (int host = 1; host <= hosts; ++host) {
        QCOMPARE(SimClient::startLanFleet(sims[host - 1], host, (host - 1) * devicesPerHost,
                                          devicesPerHost, {"--drift", host == 1 ? "5" : "0"}),
                 QStringLiteral("tesk-sim: %1 devices ready").arg(devicesPerHost));
    }
    clock.start();
    discovery = std::make_unique<mDNS_BrowserThread>(std::make_unique<AvahiEngine>());
    connect(discovery.get(), &mDNS_BrowserThread::get_sub_new, this, &FleetLanTest::record);
    discovery->start();
}

void FleetLanTest::cleanupTestCase()
{
    if (discovery) {
        discovery->requestInterruption();
        discovery->wait(5000);
    }
    discovery.reset();
    for (QProcess &sim : sims)
        SimClient::stopFleet(sim);
}

void FleetLanTest::record(const QString &text)
{
    const DeviceEvent::Parsed parsed = DeviceEvent::parse(text);
    if (const auto *update = std::get_if<DeviceEvent::Update>(&parsed))
        updates[update->id].append(clock.elapsed());
    else if (const auto *removal = std::get_if<DeviceEvent::Removal>(&parsed))
        removals[removal->id].append(clock.elapsed());
}

int FleetLanTest::listedCount() const
{
    int listed = 0;
    for (int index = 0; index < devices; ++index)
        listed += updates.contains(deviceId(index)) ? 1 : 0;
    return listed;
}

qint64 FleetLanTest::longestGap(const QString &id, qint64 fromMs, qint64 toMs) const
{
    qint64 longest = 0;
    qint64 last = fromMs;
    for (const qint64 ms : updates.value(id)) {
        if (ms < fromMs || ms > toMs)
            continue;
        longest = std::max(longest, ms - last);
        last = ms;
    }
    return std::max(longest, toMs - last);
}

void FleetLanTest::everyDeviceIsListedSoon()
{
    QTRY_VERIFY_WITH_TIMEOUT(listedCount() == devices, listedWithinMs);
    qInfo("%d devices listed %lld ms after discovery started", devices, clock.elapsed());
}

// Removals count from the start: a live device is never given up, neither
// while the fleet is being listed nor after.
void FleetLanTest::fleetStaysListedAtTheUsualCadence()
{
    const qint64 from = clock.elapsed();
    QTest::qWait(int(watchMs));
    const qint64 to = clock.elapsed();

    QStringList removed;
    qint64 longest = 0;
    QString slowest;
    for (int index = 0; index < devices; ++index) {
        const QString id = deviceId(index);
        if (removals.contains(id))
            removed << id;
        const qint64 gap = longestGap(id, from, to);
        if (gap > longest) {
            longest = gap;
            slowest = id;
        }
    }
    qInfo("longest time without an update: %lld ms (%s); %lld devices removed", longest,
          qPrintable(slowest), qint64(removed.size()));
    QVERIFY2(removed.isEmpty(), qPrintable(QStringLiteral("removed: ") + removed.mid(0, 10).join(' ')));
    QVERIFY2(longest <= longestUpdateGapMs, qPrintable(QStringLiteral("%1 had no update for %2 ms")
                                                               .arg(slowest)
                                                               .arg(longest)));
}

QTEST_GUILESS_MAIN(FleetLanTest)
#include "tst_fleet_lan.moc"
