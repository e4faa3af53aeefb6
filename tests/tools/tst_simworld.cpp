/*
 * Runs a three-device simulator with default placement and checks it end to end through the PC's
 * browse results. It expects three services at three distinct address:port pairs. A switch command
 * to device 1 must be answered with seq 2 and then show up in that device's TXT record. After
 * SIGTERM the simulator must exit normally with code 0, and every service must then leave browse.
 * Fields 7 and 8 of a browse entry give the address and port the command is posted to, and field 9
 * gives the TXT.
 */
#include "deviceidentity.h"
#include "simclient.h"

#include <QProcess>
#include <QtTest>

#include <csignal>

namespace {

constexpr int deviceCount = 3;

} // namespace

class TestSimWorld : public QObject
{
    Q_OBJECT
private slots:
    void commandReachesBrowse();
};

void TestSimWorld::commandReachesBrowse()
{
    QProcess sim;
    QCOMPARE(SimClient::startFleet(sim, SimClient::simulatorPath(),
                                   {QStringLiteral("--count"), QString::number(deviceCount), QStringLiteral("--drift"),
                                    QStringLiteral("0")}),
             QStringLiteral("tesk-sim: 3 devices ready"));

    QMap<QString, QStringList> services = SimClient::browse();
    QCOMPARE(services.size(), deviceCount);
    QSet<QString> addresses;
    for (const QStringList &fields : services)
        addresses << fields[7] + QLatin1Char(':') + fields[8];
    QCOMPARE(addresses.size(), deviceCount);

    // Device 1 starts with its relay off; switching it on must reach the
    // announced TXT without the service going away.
    const QString id = DeviceIdentity::idForIndex(1);
    const QString name = QStringLiteral("norvexa_") + id;
    QVERIFY2(services.value(name).value(9).contains(QStringLiteral("\\\"switch\\\":\\\"off\\\"")),
             qPrintable(services.value(name).join(QLatin1Char(';'))));
    const QByteArray reply = SimClient::post(services[name][7], quint16(services[name][8].toUInt()), "/zeroconf/switch",
                                  "{\"deviceid\": \"" + id.toLatin1() + "\", \"data\": {\"switch\": \"on\"}}");
    QVERIFY2(reply.endsWith("{\"seq\":2,\"error\":0}"), reply.constData());
    QTRY_VERIFY_WITH_TIMEOUT(SimClient::browse().value(name).value(9).contains(QStringLiteral("\\\"switch\\\":\\\"on\\\"")), 15000);
    // The announced TXT must carry the same seq as the reply.
    QVERIFY(SimClient::browse().value(name).value(9).contains(QStringLiteral("\"seq=2\"")));

    ::kill(pid_t(sim.processId()), SIGTERM);
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    // Within 15 seconds, no service of the fleet may remain visible.
    QTRY_VERIFY_WITH_TIMEOUT(SimClient::browse().isEmpty(), 15000);
}

QTEST_GUILESS_MAIN(TestSimWorld)
#include "tst_simworld.moc"
