// A hostile LAN (scripts/mdns-lan.sh): device host 1 runs three honest
// devices (shielded from the junk, which would slow their own responder),
// device host 2 sends junk to the mDNS group at 10000 packets a
// second, first announcements of thousands of made-up devices of our type,
// then malformed DNS. Meanwhile every honest relay change reaches the table
// soon after its announcement was on the wire, no honest device leaves the
// table, and the tool's sockets drop nothing. The made-up devices stay
// within the follower's bound, and leave once the junk ends, as any device
// that is no longer heard and does not answer.
#include "avahiengine.h"
#include "deviceidentity.h"
#include "instancefollower.h"
#include "mainwindow.h"
#include "simclient.h"
#include "widgetprobe.h"
#include "wirewatcher.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTableWidget>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

constexpr int honestDevices = 3;
constexpr int junkHost = 2;
const QString junkAddress = QStringLiteral("10.77.2.1");
constexpr int junkSeconds = 12;
constexpr int changesPerJunk = 6;
// Meant to hold on a loaded machine and under the sanitizer; the bench
// measures the real figures (goal: p95 within 0.3 s).
constexpr qint64 wireToTableLimitMs = 1500;
// The sanitizer build runs several times slower than the shipped one, and
// so does this test's own watcher, which reads all the junk too: on a small
// machine the reader may fall behind for a moment and its socket drop a few
// datagrams. There only the table is judged: each honest change must still
// show within the limit above.
#ifdef TESK_SANITIZED_BUILD
constexpr bool socketKeepsUp = false;
#else
constexpr bool socketKeepsUp = true;
#endif
// Made-up devices are resolved through the flooded daemon, slowly, and
// listed once resolved. Each is given up after ten unanswered probes;
// probes are paced, so a thousand of them take some 20 s more.
constexpr qint64 fakesListedWithinMs = 60000;
constexpr qint64 fakesLeaveWithinMs = 90000;

DeviceIdentity honest(int slot)
{
    return DeviceIdentity::forIndex(slot, QHostAddress(SimClient::lanDeviceAddress(1, 0)), 8081);
}

} // namespace

class FloodLanTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void honestChangesStayPromptUnderJunk_data();
    void honestChangesStayPromptUnderJunk();

private:
    bool shownOn(const QString &id) const;
    bool allHonestListed() const;
    void startJunk(const QString &kind);
    // Flips the relay of honest device `slot`: the time from its
    // announcement on the wire to the table; -1 when the table did not
    // show it within 5 s, -2 when its announcement was not heard.
    qint64 flip(int slot);

    QProcess sim;
    QProcess junk;
    std::unique_ptr<WireWatcher> wire;
    std::unique_ptr<MainWindow> window;
    QTableWidget *table = nullptr;
};

void FloodLanTest::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIntValue("TESK_LAN_HOSTS") >= junkHost, "run me in scripts/mdns-lan.sh");
    QCOMPARE(SimClient::startLanFleet(sim, 1, 0, honestDevices, {"--drift", "0"}),
             QStringLiteral("tesk-sim: %1 devices ready").arg(honestDevices));
    // The devices' own host, flooded, would announce late: that delay is
    // theirs, not the tool's.
    QCOMPARE(SimClient::runLan("TESK_LAN_SHIELD", {"1", junkAddress}), 0);
    wire = std::make_unique<WireWatcher>(QHostAddress("10.77.0.1"), std::vector<QHostAddress>{QHostAddress(junkAddress)});
    QVERIFY(wire->isListening());
    window = std::make_unique<MainWindow>(std::make_unique<AvahiEngine>());
    table = window->findChild<QTableWidget *>("tableWidget");
    QTRY_VERIFY_WITH_TIMEOUT(allHonestListed(), 20000);
}

void FloodLanTest::cleanupTestCase()
{
    if (junk.state() != QProcess::NotRunning) {
        junk.terminate();
        junk.waitForFinished(5000);
    }
    SimClient::stopFleet(sim);
}

bool FloodLanTest::shownOn(const QString &id) const
{
    const int row = WidgetProbe::rowOf(table, id);
    return row >= 0 && table->item(row, 2) && table->item(row, 2)->data(Qt::BackgroundRole).isValid();
}

bool FloodLanTest::allHonestListed() const
{
    for (int slot = 0; slot < honestDevices; ++slot) {
        if (WidgetProbe::rowOf(table, honest(slot).id) < 0)
            return false;
    }
    return true;
}

void FloodLanTest::startJunk(const QString &kind)
{
    const QStringList command = SimClient::lanCommand(
            "TESK_LAN_ON_HOST", {QString::number(junkHost), qEnvironmentVariable("TESK_BUILD_DIR") + "/tools/mdns-junk",
                                 "--kind", kind, "--address", junkAddress, "--seconds",
                                 QString::number(junkSeconds)});
    junk.start(command.first(), command.mid(1));
    QTRY_VERIFY_WITH_TIMEOUT(junk.canReadLine() || junk.state() == QProcess::NotRunning, 30000);
    QCOMPARE(junk.readLine().trimmed(), QByteArray("mdns-junk: sending"));
}

qint64 FloodLanTest::flip(int slot)
{
    const DeviceIdentity device = honest(slot);
    const bool on = !shownOn(device.id);
    const qint64 postedNs = WireWatcher::realtimeNs();
    const QByteArray body = "{\"deviceid\":\"" + device.id.toLatin1() + "\",\"data\":{\"switch\":\""
                            + (on ? "on" : "off") + "\"}}";
    if (SimClient::post(device.address.toString(), device.port, "/zeroconf/switch", body).isEmpty())
        return -1;
    QElapsedTimer waited;
    waited.start();
    while (shownOn(device.id) != on) {
        if (waited.elapsed() > 5000)
            return -1;
        QTest::qWait(5);
    }
    const qint64 shownNs = WireWatcher::realtimeNs();
    const std::optional<qint64> heardNs = wire->firstHeard(device.id, on, postedNs);
    return heardNs ? (shownNs - *heardNs) / 1000000 : -2;
}

void FloodLanTest::honestChangesStayPromptUnderJunk_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("made-up devices") << "announce";
    QTest::newRow("malformed DNS") << "malformed";
}

void FloodLanTest::honestChangesStayPromptUnderJunk()
{
    QFETCH(QString, kind);
    const quint64 dropsBefore = wire->dropsOfOtherSockets();
    startJunk(kind);
    // Lets the junk build up any backlog first.
    QTest::qWait(2000);

    QList<qint64> took;
    int mostRows = 0;
    QTimer rows;
    connect(&rows, &QTimer::timeout, this, [this, &mostRows] { mostRows = std::max(mostRows, table->rowCount()); });
    rows.start(50);
    for (int change = 0; change < changesPerJunk; ++change) {
        took << flip(change % honestDevices);
        QVERIFY2(allHonestListed(), "an honest device left the table");
        QTest::qWait(300);
    }
    const quint64 dropsAfter = wire->dropsOfOtherSockets();
    qInfo("%s: wire -> table (ms): %s; up to %d rows; %llu datagrams dropped", qPrintable(kind),
          qPrintable([&took] {
              QStringList texts;
              for (qint64 ms : took)
                  texts << QString::number(ms);
              return texts.join(' ');
          }()),
          mostRows, (unsigned long long)(dropsAfter - dropsBefore));

    // Still running: the changes above all came while the junk was sent.
    QVERIFY(junk.state() != QProcess::NotRunning);
    QVERIFY(junk.waitForFinished(junkSeconds * 1000));
    QVERIFY2(junk.readAll().startsWith("mdns-junk: sent"), "the junk did not run to its end");
    // The watcher may miss a datagram now and then; the table may not.
    QVERIFY2(!took.contains(-1), "a change was not shown within 5 s");
    QVERIFY2(took.count(-2) <= changesPerJunk / 2, "the watcher heard too few announcements to time them");
    QVERIFY(*std::max_element(took.begin(), took.end()) <= wireToTableLimitMs);
    if (socketKeepsUp)
        QCOMPARE(dropsAfter, dropsBefore);
    // Made-up devices may be listed, up to the bound, and then leave as any
    // device that is no longer heard and does not answer.
    if (kind == "announce")
        QTRY_VERIFY2_WITH_TIMEOUT(mostRows > honestDevices, "no made-up device was listed", fakesListedWithinMs);
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), honestDevices, fakesLeaveWithinMs);
    QVERIFY(mostRows <= honestDevices + int(InstanceFollower::maxFollowed));
    QVERIFY(allHonestListed());
}

QTEST_MAIN(FloodLanTest)
#include "tst_flood_lan.moc"
