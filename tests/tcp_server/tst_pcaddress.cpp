#include "pcaddress.h"

#include <QtTest>

// The order of the address rules, with the two lookups stood in for and
// watched. Runs in the isolated world: only loopback has a route.
class PcAddressTest : public QObject
{
    Q_OBJECT

private slots:
    void order_data();
    void order();
};

void PcAddressTest::order_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<QString>("hostIp");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("asked");  // "a": host addresses, "h": the public route
    QTest::newRow("route decides") << QString("127.0.0.5") << QStringList{"10.0.0.2"} << QString("10.1.1.1")
                                   << QString("127.0.0.1") << QString("");
    QTest::newRow("no route: lookup") << QString("192.168.1.77") << QStringList{"10.0.0.2", "192.168.1.20"}
                                      << QString("10.1.1.1") << QString("192.168.1.20") << QString("a");
    // A loopback-only answer from the first lookup is passed over, so the second lookup runs and
    // its address is used.
    QTest::newRow("lookup only loopback") << QString("192.168.1.77") << QStringList{"127.0.1.1"}
                                          << QString("10.1.1.1") << QString("10.1.1.1") << QString("ah");
    QTest::newRow("device unknown") << QString() << QStringList{"10.0.0.2"} << QString("10.1.1.1")
                                    << QString("10.1.1.1") << QString("h");
    // When both lookups come back empty the result is an empty string, after both were asked.
    QTest::newRow("nothing") << QString("192.168.1.77") << QStringList{} << QString() << QString() << QString("ah");
}

void PcAddressTest::order()
{
    QFETCH(QString, device);
    QFETCH(QStringList, hosts);
    QFETCH(QString, hostIp);
    QFETCH(QString, chosen);
    QFETCH(QString, asked);
    QString seen;
    // The first lambda stands in for the host-address lookup and the second for the public-route
    // lookup; each captures by reference so `seen` records calls made inside forDevice.
    const PcAddress::Lookups lookups{[&] {
                                         seen += 'a';
                                         return hosts;
                                     },
                                     [&] {
                                         seen += 'h';
                                         return hostIp;
                                     }};
    QCOMPARE(PcAddress::forDevice(device, lookups), chosen);
    QCOMPARE(seen, asked);
}

// QTEST_MAIN builds a full application object here, unlike the GUI-less tests.
QTEST_MAIN(PcAddressTest)
#include "tst_pcaddress.moc"
