// Where the simulator puts its devices: on loopback by default, or on a test
// LAN host's interface at addresses of that host, numbered on from a given
// index so that fleets on several hosts never share an ID.
#include "deviceidentity.h"
#include "simoptions.h"

#include <QtTest>

class TestSimOptions : public QObject
{
    Q_OBJECT
private slots:
    void placement_data();
    void placement();
    void laterDevicesStayInTheNetwork_data();
    void laterDevicesStayInTheNetwork();
};

void TestSimOptions::placement_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("interfaceName");
    QTest::addColumn<QString>("lastAddress");  // of the last device
    QTest::addColumn<QString>("lastId");

    const QString id0 = DeviceIdentity::idForIndex(0);
    QTest::newRow("default: one device on loopback")
        << QStringList{} << true << "lo" << "127.0.0.2" << id0;
    QTest::newRow("LAN host")
        << QStringList{"--interface", "eth0", "--first-address", "10.77.1.10", "--count", "3", "--first-index", "6"}
        << true << "eth0" << "10.77.1.12" << DeviceIdentity::idForIndex(8);
    QTest::newRow("LAN host without an address") << QStringList{"--interface", "eth0"} << false << "" << "" << "";
    QTest::newRow("loopback address on a LAN host")
        << QStringList{"--interface", "eth0", "--first-address", "127.0.0.2"} << false << "" << "" << "";
    QTest::newRow("LAN address on loopback") << QStringList{"--first-address", "10.77.1.10"} << false << "" << "" << "";
    QTest::newRow("fleet runs out of its network")
        << QStringList{"--interface", "eth0", "--first-address", "10.255.255.250", "--count", "10"} << false << ""
        << "" << "";
    // Indices count from 0, so -1 is refused.
    QTest::newRow("negative first index") << QStringList{"--first-index", "-1"} << false << "" << "" << "";
}

void TestSimOptions::placement()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, accepted);

    SimOptions options;
    // The program name comes first, as in argv.
    const SimOptions::Parse result = options.parse(QStringList{"tesk-sim"} + arguments);
    QCOMPARE(result, accepted ? SimOptions::Parse::Run : SimOptions::Parse::Error);
    if (!accepted) {
        // A rejected option set must say why. The remaining columns of such rows are never
        // fetched.
        QVERIFY(!options.error.isEmpty());
        return;
    }
    QFETCH(QString, interfaceName);
    QFETCH(QString, lastAddress);
    QFETCH(QString, lastId);
    QCOMPARE(options.interfaceName, interfaceName);
    // The last device is rebuilt from the parsed options. Its port is 8081 + count - 1, for
    // example 8083 for three devices.
    const DeviceIdentity last = DeviceIdentity::forIndex(options.count - 1, options.firstAddress, options.firstPort,
                                                         options.firstIndex);
    QCOMPARE(last.address.toString(), lastAddress);
    QCOMPARE(last.id, lastId);
    QCOMPARE(last.port, quint16(8081 + options.count - 1));
}

void TestSimOptions::laterDevicesStayInTheNetwork_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("address");  // empty: none left

    QTest::newRow("skips .255 and .0") << "10.77.1.254" << 1 << "10.77.2.1";
    QTest::newRow("last of 10/8") << "10.255.255.253" << 1 << "10.255.255.254";
    QTest::newRow("past 10/8") << "10.255.255.254" << 1 << "";
    QTest::newRow("past 127/8") << "127.255.255.254" << 1 << "";
}

void TestSimOptions::laterDevicesStayInTheNetwork()
{
    QFETCH(QString, first);
    QFETCH(int, index);
    QFETCH(QString, address);
    const QHostAddress found = DeviceIdentity::addressForIndex(QHostAddress(first), index);
    // A null address means none is left and compares as the empty string.
    QCOMPARE(found.isNull() ? QString() : found.toString(), address);
}

QTEST_GUILESS_MAIN(TestSimOptions)
#include "tst_simoptions.moc"
