/*
 * Tests mDNS_BrowserThread, the discovery loop, against FakeEngine, which lets each test set,
 * announce, change, withdraw and drop records without a network. init hands a fresh fake to the
 * thread and starts browsing; tests then drive it directly with run_pass, which emits get_sub_new
 * once per device held, and send_changes, which emits only what changed since. Each event text is
 * newline-separated: ID, dotted address, port and TXT as one-line JSON, or ID then DEL for a
 * removal. The tests pin the order of updates and removals, how removals repeat, and when the
 * engine is asked to resolve.
 */
#include "deviceevent.h"
#include "fakeengine.h"
#include "mdns_browserthread.h"

#include <QSignalSpy>
#include <QtTest>

#include <thread>

namespace {

// Type the thread browses; runningThreadDeliversEventsQueued checks the engine was given it.
const QString type = QStringLiteral("_norvexa._tcp.local.");

// Full service name for an ID; the prefix is 8 characters, so the ID sits at characters 8 to 17.
QString nameOf(const QString &id)
{
    return QStringLiteral("norvexa_%1._norvexa._tcp.local.").arg(id);
}

// A record the add rule keeps: port 8081 and three TXT entries with type second; tests override
// address, port or type value.
ServiceRecord teskRecord(const QByteArray &address = QByteArray("\x7f\x00\x00\x02", 4),
                         quint16 port = 8081, const QByteArray &typeValue = "tesk_plug")
{
    ServiceRecord record;
    record.address = address;
    record.port = port;
    record.txt = {{"txtvers", "1"},
                  {"type", typeValue},
                  {"data1", R"({"switch":"on","startup":"stay","pulse":"off","pulseWidth":500,"rssi":-50})"}};
    return record;
}

} // namespace

class DiscoveryTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void parseAddress_data();
    void parseAddress();
    void deviceIdComesFromCharacters8To17_data();
    void deviceIdComesFromCharacters8To17();
    void addRuleKeepsOnlyTeskDevices_data();
    void addRuleKeepsOnlyTeskDevices();
    void updateEventCarriesFreshResolve();
    void txtValuesStayOnOneLine();
    void everyEventShowsTheRecordHeldThen_data();
    void everyEventShowsTheRecordHeldThen();
    void updatesComeBeforeRemovalsAndRemovalsRepeat();
    void returningDeviceStopsRemovalsAndGoesLast();
    void departedAreRepeatedUpToABound();
    void returnThatFailsToResolveKeepsRemovals();
    void unresolvableKnownDeviceIsSkippedButKept();
    void passSendsHeldRecordsWithoutResolving();
    void changesAreSentBetweenPasses_data();
    void changesAreSentBetweenPasses();
    void changeWakesTheWaitingThread();
    void unavailableEngineIsReportedOnceEachWay();
    void runningThreadDeliversEventsQueued();
    void listenerOutlivesTheEngine();

private:
    QStringList pass();
    QStringList changes();

    FakeEngine *engine = nullptr;
    mDNS_BrowserThread *thread = nullptr;
};

// The thread owns the fake; engine stays a raw pointer valid until the thread is deleted. The
// QThread itself is not started here, so passes run on the test thread unless a test calls start.
void DiscoveryTest::init()
{
    auto fake = std::make_unique<FakeEngine>();
    engine = fake.get();
    thread = new mDNS_BrowserThread(std::move(fake));
    thread->start_browse();
}

void DiscoveryTest::cleanup()
{
    // Ends a started run loop; wait returns at once for a thread never started.
    thread->requestInterruption();
    thread->wait(5000);
    delete thread;
}

// First signal argument of each emission, in emission order.
QStringList eventsOf(const QSignalSpy &spy)
{
    QStringList events;
    for (const QList<QVariant> &arguments : spy)
        events << arguments.at(0).toString();
    return events;
}

QStringList DiscoveryTest::pass()
{
    // The spy is attached for this call only, so just this pass's events are returned.
    QSignalSpy spy(thread, &mDNS_BrowserThread::get_sub_new);
    thread->run_pass();
    return eventsOf(spy);
}

QStringList DiscoveryTest::changes()
{
    QSignalSpy spy(thread, &mDNS_BrowserThread::get_sub_new);
    thread->send_changes();
    return eventsOf(spy);
}

void DiscoveryTest::parseAddress_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // Only the first four bytes are read as IPv4, in order; a fifth byte is ignored.
    QTest::newRow("lan") << QByteArray("\xc0\xa8\x01\x14", 4) << "192.168.1.20";
    QTest::newRow("zeros") << QByteArray(4, '\0') << "0.0.0.0";
    QTest::newRow("all ones") << QByteArray(4, '\xff') << "255.255.255.255";
    QTest::newRow("extra bytes ignored") << QByteArray("\x0a\x00\x00\x01\x09", 5) << "10.0.0.1";
}

void DiscoveryTest::parseAddress()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(mDNS_BrowserThread::parseAddress(bytes), text);
}

// Characters 8 to 17 as far as they exist: a 10-character tail gives all ten, an 8-character
// prefix plus "12" gives "12", and a name under 8 characters gives an empty ID.
void DiscoveryTest::deviceIdComesFromCharacters8To17_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("id");
    QTest::newRow("full name") << nameOf("a1b2c3d4e5") << "a1b2c3d4e5";
    QTest::newRow("short name") << "norvexa_12" << "12";
    QTest::newRow("shorter than 8") << "abc" << "";
}

void DiscoveryTest::deviceIdComesFromCharacters8To17()
{
    QFETCH(QString, name);
    QFETCH(QString, id);
    engine->setRecord(name, teskRecord());
    engine->announce(name);
    QCOMPARE(pass().value(0).section('\n', 0, 0), id);
}

// The type value must match exactly, letter case included; a missing type entry, an empty address
// or a failed resolve drops the device.
void DiscoveryTest::addRuleKeepsOnlyTeskDevices_data()
{
    QTest::addColumn<bool>("resolves");
    QTest::addColumn<ServiceRecord>("record");
    QTest::addColumn<bool>("kept");

    ServiceRecord noType = teskRecord();
    // Removes the type entry, the second of the three.
    noType.txt.removeAt(1);
    QTest::newRow("tesk device") << true << teskRecord() << true;
    QTest::newRow("other letter case") << true << teskRecord({"\x7f\0\0\2", 4}, 1, "TESK_plug") << false;
    QTest::newRow("other type") << true << teskRecord({"\x7f\0\0\2", 4}, 1, "bulb") << false;
    QTest::newRow("no type entry") << true << noType << false;
    QTest::newRow("no IPv4 address") << true << teskRecord(QByteArray()) << false;
    QTest::newRow("resolve fails") << false << teskRecord() << false;
}

void DiscoveryTest::addRuleKeepsOnlyTeskDevices()
{
    QFETCH(bool, resolves);
    QFETCH(ServiceRecord, record);
    QFETCH(bool, kept);

    const QString name = nameOf("0123456789");
    // Without setRecord the resolve inside the add fails.
    if (resolves)
        engine->setRecord(name, record);
    engine->announce(name);
    engine->setRecord(name, teskRecord()); // later passes would resolve it
    // The add rule is judged once, at announce: a record set afterwards that would pass does not
    // bring in a rejected device.
    QCOMPARE(pass().size(), kept ? 1 : 0);

    // The removal of a service that was never kept makes no event either.
    engine->withdraw(name);
    QCOMPARE(pass(), kept ? QStringList{"0123456789\nDEL"} : QStringList{});
}

void DiscoveryTest::updateEventCarriesFreshResolve()
{
    const QString name = nameOf("a1b2c3d4e5");
    engine->setRecord(name, teskRecord());
    engine->announce(name);
    // The first three lines are ID, address and port.
    QCOMPARE(pass().value(0).section('\n', 0, 2), "a1b2c3d4e5\n127.0.0.2\n8081");

    // A new address or port is followed on the next pass.
    engine->setRecord(name, teskRecord(QByteArray("\xc0\xa8\x01\x4d", 4), 80));
    QCOMPARE(pass().value(0).section('\n', 0, 2), "a1b2c3d4e5\n192.168.1.77\n80");
}

// A newline and quotes in a value are escaped inside the JSON, so the event keeps exactly four
// lines; an empty value gives an empty JSON string.
void DiscoveryTest::txtValuesStayOnOneLine()
{
    const QString name = nameOf("a1b2c3d4e5");
    ServiceRecord record = teskRecord();
    record.txt = {{"type", "tesk_plug"}, {"note", "two\nlines \"quoted\""}, {"bare", ""}};
    engine->setRecord(name, record);
    engine->announce(name);

    const QStringList events = pass();
    QCOMPARE(events.size(), 1);
    const QStringList lines = events[0].split('\n');
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[3], R"({"type":"tesk_plug","note":"two\nlines \"quoted\"","bare":""})");
}

// Each row changes one part of the record or none, with or without the device leaving in between;
// record carries over where not reset, so the second TXT row reuses the changed value.
void DiscoveryTest::everyEventShowsTheRecordHeldThen_data()
{
    const ServiceRecord first = teskRecord();
    QTest::addColumn<ServiceRecord>("next");
    QTest::addColumn<bool>("leavesBetween");

    ServiceRecord record = first;
    QTest::newRow("same record") << record << false;
    QTest::newRow("same record, gone and back") << record << true;
    record.address = QByteArray("\x7f\x00\x00\x03", 4);
    QTest::newRow("address") << record << false;
    record = first;
    record.port = 8082;
    QTest::newRow("port") << record << false;
    record = first;
    // Edits the third entry's JSON.
    record.txt[2].second.replace("-50", "-51");
    QTest::newRow("TXT value") << record << false;
    QTest::newRow("TXT value, gone and back") << record << true;
    record = first;
    record.txt.append(qMakePair(QByteArray("extra"), QByteArray("1")));
    QTest::newRow("TXT entry added") << record << false;
    record = first;
    // Renames the first key, leaving its value.
    record.txt[0].first = "txtver";
    QTest::newRow("TXT key") << record << false;
}

// Texts may be reused, but each one must be the text of the record that the
// engine holds when it is sent.
void DiscoveryTest::everyEventShowsTheRecordHeldThen()
{
    QFETCH(ServiceRecord, next);
    QFETCH(bool, leavesBetween);
    const QString id = "a1b2c3d4e5";
    const auto textOf = [&id](const ServiceRecord &record) {
        return DeviceEvent::updateText(id, mDNS_BrowserThread::parseAddress(record.address), record.port,
                                       record.txt);
    };

    engine->setRecord(nameOf(id), teskRecord());
    engine->announce(nameOf(id));
    QCOMPARE(pass(), QStringList{textOf(teskRecord())});
    // A second pass repeats the same text: every pass resends each held device.
    QCOMPARE(pass(), QStringList{textOf(teskRecord())});

    if (leavesBetween) {
        engine->withdraw(nameOf(id));
        // The withdrawal yields the removal text.
        QCOMPARE(pass(), QStringList{DeviceEvent::removalText(id)});
        engine->setRecord(nameOf(id), next);
        engine->announce(nameOf(id));
        // The return is sent with the new record at once, not a text kept from before.
        QCOMPARE(changes(), QStringList{textOf(next)});
    } else {
        // Alters the held record in place without the device leaving.
        engine->change(nameOf(id), next);
        QCOMPARE(changes(), QStringList{textOf(next)});
    }
    // The next pass carries the latest record as well.
    QCOMPARE(pass(), QStringList{textOf(next)});
}

// Four devices, two withdrawn: each pass lists the kept updates first in announce order, then the
// removals in withdrawal order; two rounds show removals repeat.
void DiscoveryTest::updatesComeBeforeRemovalsAndRemovalsRepeat()
{
    for (const QString id : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc", "dddddddddd"}) {
        engine->setRecord(nameOf(id), teskRecord());
        engine->announce(nameOf(id));
    }
    engine->withdraw(nameOf("bbbbbbbbbb"));
    engine->withdraw(nameOf("dddddddddd"));

    for (int round = 0; round < 2; ++round) {
        QStringList ids;
        for (const QString &event : pass())
            ids << event.section('\n', 0, 0) + (event.endsWith("\nDEL") ? "-" : "+");
        QCOMPARE(ids, QStringList({"aaaaaaaaaa+", "cccccccccc+", "bbbbbbbbbb-", "dddddddddd-"}));
    }
}

void DiscoveryTest::returningDeviceStopsRemovalsAndGoesLast()
{
    for (const QString id : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}) {
        engine->setRecord(nameOf(id), teskRecord());
        engine->announce(nameOf(id));
    }
    engine->withdraw(nameOf("aaaaaaaaaa"));
    QVERIFY(pass().contains("aaaaaaaaaa\nDEL"));

    // Announced again without setRecord; the record set earlier still resolves.
    engine->announce(nameOf("aaaaaaaaaa"));
    QStringList ids;
    for (const QString &event : pass()) {
        QVERIFY(!event.endsWith("\nDEL"));
        ids << event.section('\n', 0, 0);
    }
    // The returned device goes after those that stayed, and its removal is no longer repeated.
    QCOMPARE(ids, QStringList({"bbbbbbbbbb", "cccccccccc", "aaaaaaaaaa"}));
}

// Every device that goes gets its removal at once; passes repeat those of
// the latest ones only.
void DiscoveryTest::departedAreRepeatedUpToABound()
{
    // Two more than the bound, so exactly two fall off the repeated list.
    const int count = MyListener::maxDeparted + 2;
    QStringList removals;
    for (int i = 0; i < count; ++i) {
        const QString id = QStringLiteral("%1").arg(i, 10, 10, QLatin1Char('0'));
        engine->setRecord(nameOf(id), teskRecord());
        engine->announce(nameOf(id));
        removals << DeviceEvent::removalText(id);
    }
    // Flushes the adds so the next changes() holds removals only.
    changes();
    // IDs come from the first line of each removal text, withdrawn in announce order.
    for (int i = 0; i < count; ++i)
        engine->withdraw(nameOf(removals[i].section('\n', 0, 0)));

    // changes sends every removal; a pass repeats only the latest maxDeparted, dropping the first
    // two.
    QCOMPARE(changes(), removals);
    QCOMPARE(pass(), removals.mid(2));
}

// Withdrawn then announced with no record, so the return fails to resolve; the device stays
// departed and its removal repeats on each pass.
void DiscoveryTest::returnThatFailsToResolveKeepsRemovals()
{
    const QString name = nameOf("aaaaaaaaaa");
    engine->setRecord(name, teskRecord());
    engine->announce(name);
    engine->withdraw(name);
    engine->dropRecord(name);
    engine->announce(name);
    QCOMPARE(pass(), QStringList{"aaaaaaaaaa\nDEL"});
    QCOMPARE(pass(), QStringList{"aaaaaaaaaa\nDEL"});
}

// A kept device whose record vanished is left out of a pass but not removed; once its record is
// back it is sent again without a new announce.
void DiscoveryTest::unresolvableKnownDeviceIsSkippedButKept()
{
    const QString name = nameOf("aaaaaaaaaa");
    engine->setRecord(name, teskRecord());
    engine->announce(name);
    engine->dropRecord(name);
    QCOMPARE(pass(), QStringList{});
    engine->setRecord(name, teskRecord());
    QCOMPARE(pass().size(), 1);
}

// A pass reads what the engine holds; only the add rule resolves.
void DiscoveryTest::passSendsHeldRecordsWithoutResolving()
{
    for (const QString id : {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}) {
        engine->setRecord(nameOf(id), teskRecord());
        engine->announce(nameOf(id));
    }
    // One resolve per announce; the two passes add none.
    QCOMPARE(engine->resolves.load(), 3);
    QCOMPARE(pass().size(), 3);
    QCOMPARE(pass().size(), 3);
    QCOMPARE(engine->resolves.load(), 3);
}

// Steps: "+X" announces X, "-X" withdraws it, "~X" changes its record to
// the next port, "pass" runs a pass. Then the changes are sent: the ID and
// port of each update, then "X-" for each removal.
void DiscoveryTest::changesAreSentBetweenPasses_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("sent");

    QTest::newRow("new devices at once") << QStringList{"+a", "+b"} << QStringList{"a:1", "b:1"};
    QTest::newRow("nothing since the pass") << QStringList{"+a", "+b", "pass"} << QStringList{};
    QTest::newRow("in order of first change, newest record, once")
            << QStringList{"+a", "+b", "pass", "~b", "~a", "~b"} << QStringList{"b:3", "a:2"};
    QTest::newRow("unknown device") << QStringList{"~a"} << QStringList{};
    QTest::newRow("changed, then gone")
            << QStringList{"+a", "+b", "pass", "~a", "~b", "-a"} << QStringList{"b:2", "a-"};
    QTest::newRow("gone and back") << QStringList{"+a", "pass", "-a", "+a"} << QStringList{"a:1"};
    QTest::newRow("unknown device gone") << QStringList{"-a"} << QStringList{};
    QTest::newRow("a pass sends them already") << QStringList{"+a", "~a", "pass"} << QStringList{};
}

void DiscoveryTest::changesAreSentBetweenPasses()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, sent);

    QHash<QString, quint16> ports;
    for (const QString &step : steps) {
        // One letter repeated into a 10-character ID, e.g. "+a" gives ten a's; for "pass" the
        // value is unused.
        const QString id = step.mid(1).repeated(10);
        if (step == "pass") {
            pass();
        } else if (step[0] == '+') {
            // Port per ID: an announce sets 1 and each change increments it, so two changes of b
            // after its add give b:3.
            ports[id] = 1;
            engine->setRecord(nameOf(id), teskRecord({"\x7f\0\0\2", 4}, 1));
            engine->announce(nameOf(id));
        } else if (step[0] == '-') {
            engine->withdraw(nameOf(id));
        } else {
            engine->change(nameOf(id), teskRecord({"\x7f\0\0\2", 4}, ++ports[id]));
        }
    }
    QStringList events;
    for (const QString &event : changes()) {
        // The first letter names the device; the port is the third line.
        const QString id = event.left(1);
        events << (event.endsWith("\nDEL") ? id + '-' : id + ':' + event.section('\n', 2, 2));
    }
    QCOMPARE(events, sent);
    // Sending clears the pending changes, so a second call sends nothing.
    QCOMPARE(changes(), QStringList{});
}

// The discovery thread waits for changes between passes; a change ends
// that wait at once, and without one it ends on time.
void DiscoveryTest::changeWakesTheWaitingThread()
{
    // Drives a listener directly, without the thread.
    MyListener listener;
    FakeEngine fake;
    fake.browse(type, &listener);
    const QString name = nameOf("aaaaaaaaaa");
    fake.setRecord(name, teskRecord());
    fake.announce(name);
    // Drains the change from the announce, so the first wait starts with nothing pending.
    QCOMPARE(listener.takeChanges().updated, QStringList{name});

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(listener.waitForChanges(200).updated, QStringList{});
    // With nothing pending the wait lasts about its 200 ms time-out; 150 allows for timer
    // coarseness.
    QVERIFY(clock.elapsed() >= 150);

    clock.restart();
    // A change from another thread after 100 ms must end the wait well before its 10 s limit.
    std::thread device([&fake, &name] {
        QThread::msleep(100);
        fake.change(name, teskRecord());
    });
    const MyListener::Changes changes = listener.waitForChanges(10000);
    device.join();
    QCOMPARE(changes.updated, QStringList{name});
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

void DiscoveryTest::unavailableEngineIsReportedOnceEachWay()
{
    QSignalSpy status(thread, &mDNS_BrowserThread::discovery_status);
    thread->run_pass();
    // No status signal while the engine stays available.
    QCOMPARE(status.size(), 0);

    engine->available = false;
    thread->run_pass();
    thread->run_pass();
    // Two unavailable passes give one report, a non-empty single-line message.
    QCOMPARE(status.size(), 1);
    QVERIFY(!status[0][0].toString().isEmpty());
    QVERIFY(!status[0][0].toString().contains('\n'));

    engine->available = true;
    thread->run_pass();
    QCOMPARE(status.size(), 2);
    // Recovery is reported once, with an empty string.
    QCOMPARE(status[1][0].toString(), QString());
}

void DiscoveryTest::runningThreadDeliversEventsQueued()
{
    QStringList received;
    // Lives on the test thread, so emissions from the running thread arrive queued and are
    // delivered as QTRY spins the event loop.
    QObject receiver;
    connect(thread, &mDNS_BrowserThread::get_sub_new, &receiver,
            [&received](const QString &text) { received << text; });

    const QString name = nameOf("a1b2c3d4e5");
    engine->setRecord(name, teskRecord());
    engine->announce(name);
    thread->start();

    // Two passes a second: at least three updates within two seconds.
    QTRY_VERIFY_WITH_TIMEOUT(received.size() >= 3, 2500);
    // The first event is a full update for the device.
    QVERIFY(received[0].startsWith("a1b2c3d4e5\n127.0.0.2\n8081\n"));
    QCOMPARE(engine->currentType(), type);
}

namespace {

// Like the real engine, whose dispatch thread may still make a call while
// the engine is being destroyed: this one withdraws its device then, and
// notes what the listener holds as removed afterwards.
class LastCallEngine : public FakeEngine
{
public:
    // removedAfter refers to the test's list, which outlives this engine.
    LastCallEngine(QString name, QStringList &removedAfter)
        : name(std::move(name)), removedAfter(removedAfter)
    {
    }

    // Runs while the thread destroys its engine; the withdrawal made then must still reach the
    // listener that currentListener returns.
    ~LastCallEngine() override
    {
        withdraw(name);
        removedAfter = static_cast<MyListener *>(currentListener())->removed();
    }

private:
    const QString name;
    QStringList &removedAfter;
};

} // namespace

void DiscoveryTest::listenerOutlivesTheEngine()
{
    const QString name = nameOf("a1b2c3d4e5");
    QStringList removedAfter;
    auto lastCall = std::make_unique<LastCallEngine>(name, removedAfter);
    LastCallEngine *device = lastCall.get();
    auto discovery = std::make_unique<mDNS_BrowserThread>(std::move(lastCall));
    discovery->start_browse();
    device->setRecord(name, teskRecord());
    device->announce(name);

    // Destroying the thread destroys the engine; the removal recorded meanwhile shows the listener
    // was still alive.
    discovery.reset();
    QCOMPARE(removedAfter, QStringList{name});
}

// No GUI application is needed; the core event loop suffices.
QTEST_GUILESS_MAIN(DiscoveryTest)
#include "tst_discovery.moc"
