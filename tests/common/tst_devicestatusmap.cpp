/*
 * Tests DeviceStatusMap, a map from device ID to status. Keys keep the order in which they were
 * first stored. `address` hands out a copy that later stores leave unchanged. Lookups from a
 * second thread must stay whole while the owning thread keeps storing and erasing. Each test
 * builds its own map, and `statusAt` fills in only the ip and port of a status.
 */
#include "devicestatusmap.h"

#include <QThread>
#include <QtTest>

#include <atomic>

class DeviceStatusMapTest : public QObject
{
    Q_OBJECT

private slots:
    void keepsFirstInsertionOrder();
    void addressIsACopyOrNothing();
    void lookupsFromAnotherThreadSurviveChanges();
};

namespace {

// Only ip and port are set, with the port defaulting to "8081". That is all `address` and these
// checks read.
DeviceStatus statusAt(const QString &ip, const QString &port = "8081")
{
    DeviceStatus status;
    status.ip = ip;
    status.port = port;
    return status;
}

} // namespace

void DeviceStatusMapTest::keepsFirstInsertionOrder()
{
    DeviceStatusMap map;
    map.store("a", statusAt("127.0.0.2"));
    map.store("b", statusAt("127.0.0.3"));
    map.store("c", statusAt("127.0.0.4"));
    map.store("a", statusAt("127.0.0.9")); // replaced in place
    QCOMPARE(map.keys(), QStringList({"a", "b", "c"}));
    QCOMPARE(map.find("a")->ip, QString("127.0.0.9"));

    QVERIFY(map.erase("a"));
    // Erasing a key that is already gone returns false, so the result tells whether anything was
    // removed.
    QVERIFY(!map.erase("a"));
    map.store("a", statusAt("127.0.0.2")); // back at the end
    QCOMPARE(map.keys(), QStringList({"b", "c", "a"}));
}

void DeviceStatusMapTest::addressIsACopyOrNothing()
{
    DeviceStatusMap map;
    QVERIFY(!map.address("a"));
    map.store("a", statusAt("127.0.0.2", "8081"));
    const std::optional<DeviceAddress> address = map.address("a");
    map.store("a", statusAt("127.0.0.3", "9000"));
    QCOMPARE(address->ip, QString("127.0.0.2"));
    QCOMPARE(address->port, QString("8081"));
    QCOMPARE(map.address("a")->port, QString("9000"));
}

// A worker looks devices up while the owner keeps storing and erasing them.
void DeviceStatusMapTest::lookupsFromAnotherThreadSurviveChanges()
{
    DeviceStatusMap map;
    std::atomic<bool> done{false};
    std::atomic<int> lookups{0};
    std::atomic<int> torn{0};
    // The worker loops over IDs "0" to "49" until `done` is set. Any address it finds must match
    // its ID in both ip and port. An address whose ip and port disagree would mean a read caught
    // half of a store.
    QThread *worker = QThread::create([&] {
        while (!done) {
            for (int i = 0; i < 50; ++i) {
                const QString id = QString::number(i);
                if (const auto address = map.address(id)) {
                    // Every stored address is "127.0.0.<id>" with port <id>.
                    if (address->ip != "127.0.0." + id || address->port != id)
                        ++torn;
                }
                ++lookups;
            }
        }
    });
    worker->start();

    QElapsedTimer clock;
    clock.start();
    for (int round = 0; clock.elapsed() < 300 && round < 100000; ++round) {
        const QString id = QString::number(round % 50);
        if (round % 3 == 0)
            map.erase(id);
        else
            map.store(id, statusAt("127.0.0." + id, id));
    }
    done = true;
    QVERIFY(worker->wait(5000));
    delete worker;
    // A positive count shows the worker really looked devices up while the main thread was
    // changing the map.
    QVERIFY(lookups > 0);
    QCOMPARE(torn.load(), 0);
}

QTEST_GUILESS_MAIN(DeviceStatusMapTest)
#include "tst_devicestatusmap.moc"
