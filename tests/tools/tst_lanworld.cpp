// The test LAN of scripts/mdns-lan.sh, seen from its PC: fleets on two
// device hosts reach the PC's avahi-daemon with their hosts' addresses, a
// cut host can no longer be reached, a lossy host loses packets, and a
// killed avahi-daemon is that host's alone.
#include "deviceidentity.h"
#include "simclient.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Each host runs a fleet of this many devices, and both deviceIndex and the expected service map
// step over it.
constexpr int devicesPerHost = 2;
constexpr quint16 firstPort = 8081;

// Numbers devices across hosts. host counts from 1 and slot from 0, so host 1 gets indices 0 and 1
// and host 2 gets 2 and 3, and no two fleets share an ID.
int deviceIndex(int host, int slot)
{
    return (host - 1) * devicesPerHost + slot;
}

// Interface, address and port of every service the PC resolves.
QMap<QString, QString> whereSeen()
{
    QMap<QString, QString> seen;
    const QMap<QString, QStringList> services = SimClient::browse();
    // Reads fields 1, 7 and 8 of each browse entry, giving for example "br0 <address>:8081". This
    // is the form fleetsOfTwoHostsReachThePc builds.
    for (auto it = services.cbegin(); it != services.cend(); ++it)
        seen[it.key()] = it.value()[1] + QLatin1Char(' ') + it.value()[7] + QLatin1Char(':') + it.value()[8];
    return seen;
}

// True only if a TCP connection is made within two seconds. The socket closes when the function
// returns.
bool reachable(const QString &address, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    return socket.waitForConnected(2000);
}

// Share of 200 pings from the PC to host `host` that got no answer.
double pingLoss(int host)
{
    QProcess ping;
    // Pings 10.77.<host>.1 every 5 ms and waits at most a second for each reply. For example, 130
    // received of 200 gives 1 - 130/200 = 0.35.
    ping.start(QStringLiteral("ping"), {QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("200"),
                                        QStringLiteral("-i"), QStringLiteral("0.005"), QStringLiteral("-W"),
                                        QStringLiteral("1"), QStringLiteral("10.77.%1.1").arg(host)});
    // -1 marks a ping that ran past 30 seconds or printed no "received" count, and it fails every
    // check the tests make on it.
    if (!ping.waitForFinished(30000))
        return -1;
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("(\\d+) received")).match(QString::fromUtf8(ping.readAllStandardOutput()));
    return match.hasMatch() ? 1.0 - match.captured(1).toDouble() / 200.0 : -1;
}

} // namespace

class TestLanWorld : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void fleetsOfTwoHostsReachThePc();
    void cutHostIsUnreachable();
    void lossyHostLosesPackets();
    void killedDaemonIsThatHostsAlone();

private:
    QProcess sims[2];
};

void TestLanWorld::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIntValue("TESK_LAN_HOSTS") >= 2, "run me in scripts/mdns-lan.sh");
    for (int host = 1; host <= 2; ++host) {
        // Starts the simulator on host 1 or 2 through TESK_LAN_ON_HOST. It runs on eth0 from that
        // host's slot-0 address and global index (0 or 2), with two devices and no drift.
        const QStringList command = SimClient::lanCommand(
            "TESK_LAN_ON_HOST",
            {QString::number(host), SimClient::simulatorPath(), QStringLiteral("--interface"), QStringLiteral("eth0"),
             QStringLiteral("--first-address"), SimClient::lanDeviceAddress(host, 0), QStringLiteral("--first-index"),
             QString::number(deviceIndex(host, 0)), QStringLiteral("--count"), QString::number(devicesPerHost),
             QStringLiteral("--drift"), QStringLiteral("0")});
        // The first element is the program and the rest are its arguments. The fleet counts as up
        // only when startFleet returns the simulator's ready line.
        QCOMPARE(SimClient::startFleet(sims[host - 1], command.first(), command.mid(1)),
                 QStringLiteral("tesk-sim: %1 devices ready").arg(devicesPerHost));
    }
}

void TestLanWorld::cleanupTestCase()
{
    // Once killedDaemonIsThatHostsAlone has run, the first simulator has already exited, so there
    // is nothing for terminate to stop.
    for (QProcess &sim : sims) {
        sim.terminate();
        sim.waitForFinished(10000);
    }
}

void TestLanWorld::fleetsOfTwoHostsReachThePc()
{
    QMap<QString, QString> expected;
    for (int host = 1; host <= 2; ++host) {
        for (int slot = 0; slot < devicesPerHost; ++slot) {
            // The key is the service name. The value is where the PC should see it: on br0, at the
            // device's LAN address, on port 8081 or 8082 by slot.
            expected[QStringLiteral("norvexa_") + DeviceIdentity::idForIndex(deviceIndex(host, slot))] =
                QStringLiteral("br0 %1:%2").arg(SimClient::lanDeviceAddress(host, slot)).arg(firstPort + slot);
        }
    }
    // Retried for up to 20 seconds until the PC sees exactly these four services and no others.
    QTRY_COMPARE_WITH_TIMEOUT(whereSeen(), expected, 20000);

    // A command crosses the bridge, and the changed TXT record comes back.
    const int index = deviceIndex(2, 0);
    const QString id = DeviceIdentity::idForIndex(index);
    const QByteArray reply = SimClient::post(SimClient::lanDeviceAddress(2, 0), firstPort, "/zeroconf/switch",
                                             "{\"deviceid\": \"" + id.toLatin1() + "\", \"data\": {\"switch\": \"on\"}}");
    QVERIFY2(reply.endsWith("\"error\":0}"), reply.constData());
    // Field 9 holds the TXT record, in which browse escapes quotes, hence the backslashes in the
    // searched text.
    QTRY_VERIFY_WITH_TIMEOUT(SimClient::browse()
                                 .value(QStringLiteral("norvexa_") + id)
                                 .value(9)
                                 .contains(QStringLiteral("\\\"switch\\\":\\\"on\\\"")),
                             15000);
}

void TestLanWorld::cutHostIsUnreachable()
{
    // Host 2's first device must be reachable before the cut and not after, while a host 1 device
    // stays reachable throughout. After the mend, reachability has up to ten seconds to return.
    QVERIFY(reachable(SimClient::lanDeviceAddress(2, 0), firstPort));
    QCOMPARE(SimClient::runLan("TESK_LAN_CUT", {QStringLiteral("2")}), 0);
    QVERIFY(!reachable(SimClient::lanDeviceAddress(2, 0), firstPort));
    QVERIFY(reachable(SimClient::lanDeviceAddress(1, 1), firstPort + 1));
    QCOMPARE(SimClient::runLan("TESK_LAN_MEND", {QStringLiteral("2")}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(reachable(SimClient::lanDeviceAddress(2, 0), firstPort), 10000);
}

void TestLanWorld::lossyHostLosesPackets()
{
    QCOMPARE(pingLoss(1), 0.0);
    QCOMPARE(SimClient::runLan("TESK_LAN_LOSSY", {QStringLiteral("1")}), 0);
    // 20 % each way: a ping and its answer both get through 64 % of the time.
    const double loss = pingLoss(1);
    // Host 1 is made lossless before the check, so a failing check leaves no lossy host behind.
    // About 36 % loss is expected, inside the 0.2 to 0.55 window.
    QCOMPARE(SimClient::runLan("TESK_LAN_LOSSLESS", {QStringLiteral("1")}), 0);
    QVERIFY2(loss > 0.2 && loss < 0.55, qPrintable(QString::number(loss)));
    QCOMPARE(pingLoss(1), 0.0);
}

void TestLanWorld::killedDaemonIsThatHostsAlone()
{
    QCOMPARE(SimClient::runLan("TESK_LAN_KILL_AVAHI", {QStringLiteral("1")}), 0);
    // The simulator ends when its daemon goes; the other host's runs on.
    QVERIFY(sims[0].waitForFinished(10000));
    // Exit code 1 from host 1's simulator, host 2's simulator still running, and avahi-browse
    // exiting 0 on host 2 together show that host 2's daemon still serves.
    QCOMPARE(sims[0].exitCode(), 1);
    QCOMPARE(sims[1].state(), QProcess::Running);
    QCOMPARE(SimClient::runLan("TESK_LAN_ON_HOST", {QStringLiteral("2"), QStringLiteral("avahi-browse"),
                                                  QStringLiteral("-at")}),
             0);
}

QTEST_GUILESS_MAIN(TestLanWorld)
#include "tst_lanworld.moc"
