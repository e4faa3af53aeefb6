/*
 * Exercises AvahiEngine against a live Avahi daemon in an isolated network. Each test publishes
 * devices on the loopback interface through Publisher, a separate Avahi client, and checks what
 * the engine reports to a RecordingListener it browses with. init builds a fresh engine, waits
 * until it reports available and starts browsing the one type; cleanup destroys the engine before
 * the listener it calls. The listener resolves inside add_service, so resolves made from the
 * engine's own callbacks are covered. Waits use QTRY timeouts sized to announcement and resolve
 * timings, and the daemon-restart slot is declared last so it runs last.
 */
#include "avahiengine.h"
#include "instancefollower.h"
#include "listenerdispatch.h"

#include <avahi-client/publish.h>
#include <avahi-common/strlst.h>

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QtTest>

#include <net/if.h>

#include <atomic>
#include <csignal>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Fully qualified type with the trailing root dot; every listener call is expected to carry it
// unchanged, as typesSeen checks.
const QString browsedType = QStringLiteral("_norvexa._tcp.local.");
// Read to find the daemon's process, and polled for absence before a new daemon is started.
const QString daemonPidFile = QStringLiteral("/run/avahi-daemon/pid");
// Upper bound for a newly published instance to reach the listener as an add, and for a withdrawal
// to arrive as a remove.
constexpr int announceMs = 5000;
// A responder announces a new record a few times over its first seconds.
constexpr int announcingMs = 4000;
// The engine's resolve time-out plus scheduling slack.
constexpr qint64 resolveLimitMs = 5500;

using TxtEntries = QVector<QPair<QByteArray, QByteArray>>;

// Appends the browsed type to an instance label, giving the full service name that listeners
// receive and that resolve and latest take.
QString fullName(const QByteArray &instance)
{
    return QString::fromUtf8(instance) + QStringLiteral("._norvexa._tcp.local.");
}

// Returns the value of the first TXT entry whose key matches, or an empty array when the record is
// absent or lacks the key, so a missing key and an empty value compare alike.
QByteArray txtValue(const std::optional<ServiceRecord> &record, const QByteArray &key)
{
    if (!record)
        return QByteArray();
    for (const auto &entry : record->txt) {
        if (entry.first == key)
            return entry.second;
    }
    return QByteArray();
}

// A device on the loopback interface: its own host name with an A record
// and one service with TXT, published through a client of its own.
class Publisher
{
public:
    // Each Publisher runs its own threaded poll and client, so each device is a separate
    // registration with the daemon. The client state callback does nothing; a failed client leaves
    // client null, which publish reports as false.
    Publisher() : poll(avahi_threaded_poll_new())
    {
        int error = 0;
        client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0),
                                  [](AvahiClient *, AvahiClientState, void *) {}, nullptr, &error);
        avahi_threaded_poll_start(poll);
    }

    // Stops the poll thread before freeing the client so no callback runs during teardown; freeing
    // the client ends the records this device published.
    ~Publisher()
    {
        avahi_threaded_poll_stop(poll);
        if (client)
            avahi_client_free(client);
        avahi_threaded_poll_free(poll);
    }

    // A copy would share the poll and client and free them a second time.
    Publisher(const Publisher &) = delete;
    Publisher &operator=(const Publisher &) = delete;

    // Publishes the address first through moveTo, then the service in a second group whose SRV
    // target is host-<instance>.local, so the target resolves to that address. instance is set
    // first because hostName, used by moveTo, derives from it. TXT strings are raw entries, such
    // as a key with no '=' or a value holding NUL bytes. Returns false if the client failed, the
    // address does not parse, or a group cannot be created, filled or committed.
    bool publish(const QByteArray &name, const char *ipv4, quint16 port,
                 const QVector<QByteArray> &txt)
    {
        instance = name;
        if (!client || !moveTo(ipv4))
            return false;
        // Client calls from outside the poll thread must hold the poll lock; Locked releases it
        // when publish returns.
        Locked locked(poll);
        group = avahi_entry_group_new(client, [](AvahiEntryGroup *, AvahiEntryGroupState, void *) {},
                                      nullptr);
        AvahiStringList *list = stringList(txt);
        // Commits only if the service was added; the string list is freed whichever way this ends.
        const bool done = group
                          && avahi_entry_group_add_service_strlst(
                                     group, loopback(), AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                     instance.constData(), "_norvexa._tcp", nullptr,
                                     hostName().constData(), port, list) == 0
                          && avahi_entry_group_commit(group) == 0;
        avahi_string_list_free(list);
        return done;
    }

    // The host's address, in a group of its own, so that it can change
    // while the service stays.
    bool moveTo(const char *ipv4)
    {
        AvahiAddress address;
        // Fails for text that is not a dotted IPv4 address, before any group is touched.
        if (!avahi_address_parse(ipv4, AVAHI_PROTO_INET, &address))
            return false;
        Locked locked(poll);
        // Later moves reset and refill the same group rather than make a new one, so the host name
        // keeps a single A record and the service group is left alone.
        if (!addressGroup)
            addressGroup = avahi_entry_group_new(
                    client, [](AvahiEntryGroup *, AvahiEntryGroupState, void *) {}, nullptr);
        else
            avahi_entry_group_reset(addressGroup);
        // AVAHI_PUBLISH_NO_REVERSE leaves out the reverse PTR record, so only the forward A record
        // is published.
        return addressGroup
               && avahi_entry_group_add_address(addressGroup, loopback(), AVAHI_PROTO_INET,
                                                AVAHI_PUBLISH_NO_REVERSE, hostName().constData(),
                                                &address) == 0
               && avahi_entry_group_commit(addressGroup) == 0;
    }

    // Replaces the TXT record of the service set up by publish, keeping its address and port;
    // publish must have succeeded first, since this uses group and instance.
    bool updateTxt(const QVector<QByteArray> &txt)
    {
        Locked locked(poll);
        AvahiStringList *list = stringList(txt);
        const int result = avahi_entry_group_update_service_txt_strlst(
                group, loopback(), AVAHI_PROTO_INET, AvahiPublishFlags(0), instance.constData(),
                "_norvexa._tcp", nullptr, list);
        avahi_string_list_free(list);
        return result == 0;
    }

    // Resets the service group, taking the service off the network while the address group stays
    // published.
    void withdraw()
    {
        Locked locked(poll);
        avahi_entry_group_reset(group);
    }

private:
    // Scoped poll lock: taken on construction, released on destruction, so every return path
    // unlocks.
    struct Locked
    {
        explicit Locked(AvahiThreadedPoll *poll) : poll(poll) { avahi_threaded_poll_lock(poll); }
        ~Locked() { avahi_threaded_poll_unlock(poll); }
        AvahiThreadedPoll *poll;
    };

    // Interface index of lo, so every record is published on loopback only.
    static AvahiIfIndex loopback() { return static_cast<AvahiIfIndex>(if_nametoindex("lo")); }

    // Entries are added in record order.
    static AvahiStringList *stringList(const QVector<QByteArray> &txt)
    {
        // Starts from null, Avahi's empty list, so an empty txt gives a null list.
        AvahiStringList *list = nullptr;
        for (const QByteArray &entry : txt)
            list = avahi_string_list_add_arbitrary(
                    list, reinterpret_cast<const uint8_t *>(entry.constData()),
                    static_cast<size_t>(entry.size()));
        return list;
    }

    AvahiThreadedPoll *poll;
    AvahiClient *client = nullptr;
    // Host name for this device, e.g. host-abc.local for instance abc, so each instance owns its
    // own A record.
    QByteArray hostName() const { return "host-" + instance + ".local"; }

    // Service group, created by publish, refilled by updateTxt and reset by withdraw.
    AvahiEntryGroup *group = nullptr;
    // Address group, created on the first moveTo and reused by every later one.
    AvahiEntryGroup *addressGroup = nullptr;
    QByteArray instance;
};

// Records listener calls per name and, like the discovery listener,
// resolves from inside add_service.
class RecordingListener : public MdnsBrowseListener
{
public:
    // Resolves before taking the lock, so a slow resolve does not block the test thread reading
    // the listener; the result, empty or not, is stored for resolvedOnAdd.
    void add_service(MdnsEngine &engine, const QString &type, const QString &name) override
    {
        const std::optional<ServiceRecord> record = engine.resolve(type, name);
        QMutexLocker locker(&lock);
        // Events are kept per name in arrival order, so tests can demand exactly one add, or add
        // then remove.
        events[name] << QStringLiteral("add");
        types << type;
        resolved.insert(name, record);
    }

    void remove_service(MdnsEngine &, const QString &type, const QString &name) override
    {
        QMutexLocker locker(&lock);
        events[name] << QStringLiteral("remove");
        types << type;
    }

    // Only counts; a TXT or address change must arrive here, not as a further add or remove.
    void update_service(MdnsEngine &, const QString &, const QString &name) override
    {
        QMutexLocker locker(&lock);
        ++updates[name];
    }

    QStringList eventsFor(const QString &name) const
    {
        QMutexLocker locker(&lock);
        return events.value(name);
    }

    // Empty both when no add arrived and when the resolve inside add_service failed.
    std::optional<ServiceRecord> resolvedOnAdd(const QString &name) const
    {
        QMutexLocker locker(&lock);
        return resolved.value(name);
    }

    QStringList typesSeen() const
    {
        QMutexLocker locker(&lock);
        return types;
    }

    int updatesOf(const QString &name) const
    {
        QMutexLocker locker(&lock);
        return updates.value(name);
    }

private:
    // Mutable so the const readers can lock; listener calls come from the engine's threads while
    // the test thread reads.
    mutable QMutex lock;
    QHash<QString, QStringList> events;
    QHash<QString, std::optional<ServiceRecord>> resolved;
    QHash<QString, int> updates;
    QStringList types;
};

// What a follower holds, and nothing else: no daemon behind it.
class HeldOnlyEngine : public MdnsEngine
{
public:
    // Does nothing: the follower under test is given its type directly.
    void browse(const QString &, MdnsBrowseListener *) override {}
    // Answers from the follower's held records alone, so a listener resolving inside add_service
    // sees only what the follower learned from multicast answers.
    std::optional<ServiceRecord> resolve(const QString &, const QString &name) override { return latest(name); }
    std::optional<ServiceRecord> latest(const QString &name) override
    {
        return follower ? follower->latest(name) : std::nullopt;
    }
    // Reports available unconditionally.
    bool isAvailable() const override { return true; }

    // Set after construction, because the follower needs the dispatch, and the dispatch needs this
    // engine.
    InstanceFollower *follower = nullptr;
};

} // namespace

class AvahiEngineTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void splitType_data();
    void splitType();
    void publishedInstanceIsAddedAndResolves();
    void txtUpdateIsHeldAtOnce();
    void announcementsAreHeard();
    void answersListTheFleetWithoutTheDaemon();
    void addressMoveIsFollowed();
    void withdrawnInstanceIsRemovedOnce();
    void silentDeviceIsGivenUpAnsweringOneKept();
    void crowdKeepsTheFirstAndWaitsForRoom();
    void failedResolveEndsWithinTimeout_data();
    void failedResolveEndsWithinTimeout();
    void manyResolvesFromSeveralThreads();
    void daemonRestartIsSurvived();

private:
    // Reset after the engine in cleanup, since engine threads may still call it until then.
    std::unique_ptr<RecordingListener> listener;
    std::unique_ptr<AvahiEngine> engine;
};

void AvahiEngineTest::initTestCase()
{
    // Outside the private world these tests would publish on the real LAN.
    QVERIFY2(qEnvironmentVariableIsSet("TESK_WORLD_AVAHI_CMD"),
             "run inside scripts/mdns-world.sh (ctest does)");
}

// A fresh engine per test, so no instance or held record carries over; browse starts only once the
// engine reports its daemon connection, within 5 s.
void AvahiEngineTest::init()
{
    listener = std::make_unique<RecordingListener>();
    engine = std::make_unique<AvahiEngine>();
    QTRY_VERIFY_WITH_TIMEOUT(engine->isAvailable(), 5000);
    engine->browse(browsedType, listener.get());
}

void AvahiEngineTest::cleanup()
{
    // Engine first: its threads may still call the listener until it is destroyed.
    engine.reset();
    listener.reset();
}

// Rows show the rule: the first two labels form the service type and the rest, without the final
// dot, the domain. "_http._udp.example.org." gives "_http._udp" and "example.org"; a type with no
// domain labels is valid with an empty domain; one label, an empty label or an empty string is
// invalid.
void AvahiEngineTest::splitType_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("serviceType");
    QTest::addColumn<QByteArray>("domain");

    QTest::newRow("browsed type") << browsedType << true << QByteArray("_norvexa._tcp")
                                  << QByteArray("local");
    QTest::newRow("no final dot") << "_norvexa._tcp.local" << true
                                  << QByteArray("_norvexa._tcp") << QByteArray("local");
    QTest::newRow("longer domain") << "_http._udp.example.org." << true
                                   << QByteArray("_http._udp") << QByteArray("example.org");
    QTest::newRow("no domain") << "_norvexa._tcp." << true << QByteArray("_norvexa._tcp")
                               << QByteArray();
    QTest::newRow("one label") << "_norvexa." << false << QByteArray() << QByteArray();
    QTest::newRow("empty label") << "_norvexa.._tcp.local." << false << QByteArray()
                                 << QByteArray();
    QTest::newRow("empty") << QString() << false << QByteArray() << QByteArray();
}

void AvahiEngineTest::splitType()
{
    QFETCH(QString, type);
    QFETCH(bool, valid);
    QFETCH(QByteArray, serviceType);
    QFETCH(QByteArray, domain);

    const std::optional<AvahiEngine::ServiceType> split = AvahiEngine::splitType(type);
    QCOMPARE(split.has_value(), valid);
    // type and domain only mean something for a valid split.
    if (!valid)
        return;
    QCOMPARE(split->type, serviceType);
    QCOMPARE(split->domain, domain);
}

// TXT covers edge cases: a JSON value with quotes and a newline, a key with no '=', an empty value
// after '=', a value holding '=', and binary bytes with NUL. Expected parsing splits at the first
// '=' only and reads both a bare key and "key=" as an empty value.
void AvahiEngineTest::publishedInstanceIsAddedAndResolves()
{
    // Length given explicitly, since the literal holds a NUL and would otherwise end there.
    const QByteArray binary("bin=\x00\x01\xff", 7);
    Publisher device;
    QVERIFY(device.publish("norvexa_0123456789", "127.0.0.11", 8081,
                           {"type=tesk_plug", "data1={\"switch\":\"on\",\n\"rssi\":-40}", "flag",
                            "empty=", "eq=a=b", binary}));
    const QString name = fullName("norvexa_0123456789");
    // Exactly one add: the responder announces several times, and a repeated add would fail this.
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(name), QStringList{"add"}, announceMs);
    QCOMPARE(listener->typesSeen(), QStringList{browsedType});

    const TxtEntries txt = {{"type", "tesk_plug"},
                            {"data1", "{\"switch\":\"on\",\n\"rssi\":-40}"},
                            {"flag", ""},
                            {"empty", ""},
                            {"eq", "a=b"},
                            {"bin", QByteArray("\x00\x01\xff", 3)}};
    // The first record comes from a resolve made inside add_service.
    const std::optional<ServiceRecord> records[] = {listener->resolvedOnAdd(name),
                                                    engine->resolve(browsedType, name)};
    // The resolve from inside the callback and one from the test thread must give the same full
    // record; the address is compared as four raw bytes matching the published 127.0.0.11.
    for (const std::optional<ServiceRecord> &record : records) {
        QVERIFY(record);
        QCOMPARE(record->type, browsedType);
        QCOMPARE(record->address, QByteArray("\x7f\x00\x00\x0b", 4));
        QCOMPARE(record->port, quint16(8081));
        QCOMPARE(record->txt, txt);
    }
}

// The engine follows the TXT record itself: a change is held, and told to
// the listener, well before Avahi would flush the old record (1 s).
void AvahiEngineTest::txtUpdateIsHeldAtOnce()
{
    Publisher device;
    QVERIFY(device.publish("norvexa_0000000002", "127.0.0.12", 8081,
                           {"type=tesk_plug", "data1=off"}));
    const QString name = fullName("norvexa_0000000002");
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(name), QStringList{"add"}, announceMs);
    // Waits until the engine holds the first TXT, so the timing below measures only the update.
    QTRY_COMPARE_WITH_TIMEOUT(txtValue(engine->latest(name), "data1"), QByteArray("off"), 2000);
    const int updatesBefore = listener->updatesOf(name);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(device.updateTxt({"type=tesk_plug", "data1=on"}));
    QTRY_COMPARE_WITH_TIMEOUT(txtValue(engine->latest(name), "data1"), QByteArray("on"), 2000);
    // The 900 ms bound lies below the one-second flush, so passing shows the engine followed the
    // new TXT itself.
    QVERIFY2(clock.elapsed() < 900, qPrintable(QString::number(clock.elapsed())));
    // The listener's update count must rise, while its add and remove history stays unchanged.
    QTRY_VERIFY_WITH_TIMEOUT(listener->updatesOf(name) > updatesBefore, 1000);
    // resolve must also return the new value rather than the old one.
    QCOMPARE(txtValue(engine->resolve(browsedType, name), "data1"), QByteArray("on"));
    // A TXT change is no browse event.
    QCOMPARE(listener->eventsFor(name), QStringList{"add"});
}

// Beside the daemon, which holds the port as well.
void AvahiEngineTest::announcementsAreHeard()
{
    // Opens its own socket on the mDNS port beside the daemon; a negative socket means it could
    // not open one.
    AnnouncementListener heard;
    QVERIFY(heard.socket() >= 0);
    Publisher device;
    QVERIFY(device.publish("norvexa_0000000006", "127.0.0.16", 8081, {"type=tesk_plug"}));
    // The owner name under which this instance's records arrive; the test requires one for this
    // name.
    const std::optional<QByteArray> key = AnnouncementListener::key(fullName("norvexa_0000000006"));
    QVERIFY(key);

    QByteArray txt;
    QElapsedTimer clock;
    clock.start();
    // Polls every 50 ms until a TXT record for this instance arrives or announceMs passes; within
    // one batch the last match wins.
    while (txt.isEmpty() && clock.elapsed() < announceMs) {
        QTest::qWait(50);
        for (const AnnouncementListener::Record &record : heard.receive()) {
            if (record.owner == *key && record.type == AnnouncementListener::typeTxt)
                txt = record.rdata;
        }
    }
    // TXT rdata is a sequence of length-prefixed strings, so the single entry arrives with one
    // length byte before it.
    QCOMPARE(txt, QByteArray("\x0etype=tesk_plug"));
}

// A follower with no daemon client cannot resolve: what it lists, it has
// from the answers to its one question alone.
void AvahiEngineTest::answersListTheFleetWithoutTheDaemon()
{
    // The engine's browse would send queries of its own from the same
    // address, whose known answers make the responder drop ours.
    engine.reset();
    // Three devices with distinct addresses and ports, so each add can be matched to its own
    // record.
    const struct {
        QByteArray instance;
        const char *ipv4;
        QByteArray address;
        quint16 port;
    } devices[] = {{"norvexa_0000000031", "127.0.0.31", QByteArray("\x7f\x00\x00\x1f", 4), 8081},
                   {"norvexa_0000000032", "127.0.0.32", QByteArray("\x7f\x00\x00\x20", 4), 8082},
                   {"norvexa_0000000033", "127.0.0.33", QByteArray("\x7f\x00\x00\x21", 4), 9001}};
    // One Publisher per device, hence three separate clients and host names.
    Publisher publishers[std::size(devices)];
    for (size_t i = 0; i < std::size(devices); ++i)
        QVERIFY(publishers[i].publish(devices[i].instance, devices[i].ipv4, devices[i].port,
                                      {"type=tesk_plug", "data1=" + devices[i].instance}));
    // Records just announced are not multicast again at once.
    QTest::qWait(announcingMs + 1000);

    // The follower runs on a poll of its own, with no daemon client at all.
    AvahiThreadedPoll *poll = avahi_threaded_poll_new();
    HeldOnlyEngine held;
    // Dispatch calls listener methods with held as the engine, so the resolve inside add_service
    // reads the follower's held records.
    ListenerDispatch dispatch(held);
    dispatch.setListener(listener.get(), browsedType);
    auto follower = std::make_unique<InstanceFollower>(poll, dispatch);
    held.follower = follower.get();
    // The follower must be ready as constructed, before its poll thread runs.
    QVERIFY(follower->isReady());
    QVERIFY(avahi_threaded_poll_start(poll) == 0);
    // setType runs under the poll lock because the poll thread uses the follower's state once
    // started.
    avahi_threaded_poll_lock(poll);
    follower->setType(browsedType);
    avahi_threaded_poll_unlock(poll);

    for (const auto &device : devices) {
        const QString name = fullName(device.instance);
        // Two seconds suffice because the records come from answers to the follower's question,
        // not from announcements.
        QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(name), QStringList{"add"}, 2000);
        const std::optional<ServiceRecord> record = listener->resolvedOnAdd(name);
        QVERIFY(record);
        QCOMPARE(record->address, device.address);
        QCOMPARE(record->port, device.port);
        QCOMPARE(record->txt, (TxtEntries{{"type", "tesk_plug"}, {"data1", device.instance}}));
    }

    // Teardown order: dispatch stops delivering, the follower stops reading, the poll thread
    // stops, and only then are followings dropped and the follower freed before its poll, so no
    // callback runs on objects being freed.
    dispatch.stop();
    follower->stopReading();
    avahi_threaded_poll_stop(poll);
    follower->unfollowAll();
    follower.reset();
    avahi_threaded_poll_free(poll);
}

void AvahiEngineTest::addressMoveIsFollowed()
{
    Publisher device;
    QVERIFY(device.publish("norvexa_0000000007", "127.0.0.17", 8081, {"type=tesk_plug"}));
    const QString name = fullName("norvexa_0000000007");
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(name), QStringList{"add"}, announceMs);
    const int updatesBefore = listener->updatesOf(name);

    // Only the address group is reset and refilled; the service and its TXT stay.
    QVERIFY(device.moveTo("127.0.0.18"));
    // value_or gives an empty address while nothing is held, so the comparison keeps retrying
    // instead of failing on an empty optional.
    QTRY_COMPARE_WITH_TIMEOUT(engine->latest(name).value_or(ServiceRecord()).address,
                              QByteArray("\x7f\x00\x00\x12", 4), 2000);
    // A move counts as an update, never as a remove and a new add.
    QVERIFY(listener->updatesOf(name) > updatesBefore);
    QCOMPARE(listener->eventsFor(name), QStringList{"add"});
}

void AvahiEngineTest::withdrawnInstanceIsRemovedOnce()
{
    Publisher device;
    QVERIFY(device.publish("norvexa_0000000003", "127.0.0.13", 8081, {"type=tesk_plug"}));
    const QString name = fullName("norvexa_0000000003");
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(name), QStringList{"add"}, announceMs);

    device.withdraw();
    const QStringList addedThenRemoved{"add", "remove"};
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(name), addedThenRemoved, announceMs);
    // Waits on past the remove so any repeated remove would show.
    QTest::qWait(1500);
    QCOMPARE(listener->eventsFor(name), addedThenRemoved);
    // A withdrawn instance must no longer resolve.
    QVERIFY(!engine->resolve(browsedType, name));
}

// Once the announcements that follow a publication are over, nothing is
// sent on the network while the devices are quiet, so only the engine's
// probes tell them apart: the device on loopback answers them, while
// 10.99.0.1 has no route in the isolated world, so its probes fail.
void AvahiEngineTest::silentDeviceIsGivenUpAnsweringOneKept()
{
    Publisher answering;
    Publisher silent;
    QVERIFY(answering.publish("norvexa_0000000021", "127.0.0.21", 8081, {"type=tesk_plug"}));
    QVERIFY(silent.publish("norvexa_0000000022", "10.99.0.1", 8081, {"type=tesk_plug"}));
    const QString kept = fullName("norvexa_0000000021");
    const QString gone = fullName("norvexa_0000000022");
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(kept), QStringList{"add"}, announceMs);
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(gone), QStringList{"add"}, announceMs);
    // Waits out the announcing phase, so later traffic is only the engine's probes.
    QTest::qWait(announcingMs);

    QElapsedTimer clock;
    clock.start();
    // The engine must give up the silent device in under 10 s; the QTRY allows 12 s so a late
    // removal fails with its elapsed time printed.
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(gone), (QStringList{"add", "remove"}), 12000);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    // Two more seconds show the answering device is not removed as well and the silent one is
    // removed only once.
    QTest::qWait(2000);
    QCOMPARE(listener->eventsFor(kept), QStringList{"add"});
    QCOMPARE(listener->eventsFor(gone), (QStringList{"add", "remove"}));
}

// With room for two, a third instance waits while both live: the one given
// up makes room for it, the one that answers stays.
void AvahiEngineTest::crowdKeepsTheFirstAndWaitsForRoom()
{
    engine.reset();
    // Engine built with room for two instances.
    engine = std::make_unique<AvahiEngine>(2);
    QTRY_VERIFY_WITH_TIMEOUT(engine->isAvailable(), 5000);
    engine->browse(browsedType, listener.get());
    Publisher answering;
    Publisher silent;
    Publisher late;
    QVERIFY(answering.publish("norvexa_0000000031", "127.0.0.31", 8081, {"type=tesk_plug"}));
    QVERIFY(silent.publish("norvexa_0000000032", "10.99.0.1", 8081, {"type=tesk_plug"}));
    const QString kept = fullName("norvexa_0000000031");
    const QString gone = fullName("norvexa_0000000032");
    const QString waiting = fullName("norvexa_0000000033");
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(kept), QStringList{"add"}, announceMs);
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(gone), QStringList{"add"}, announceMs);

    // Published while both slots are taken.
    QVERIFY(late.publish("norvexa_0000000033", "127.0.0.33", 8081, {"type=tesk_plug"}));
    // After 2 s the third must have neither an add nor a held record: it is waiting for room.
    QTest::qWait(2000);
    QCOMPARE(listener->eventsFor(waiting), QStringList());
    QVERIFY(!engine->latest(waiting));

    // Up to 15 s for the silent one to be given up; its removal frees a slot, and the waiting
    // instance must then be added.
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(gone), (QStringList{"add", "remove"}), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(waiting), QStringList{"add"}, announceMs);
    QCOMPARE(listener->eventsFor(kept), QStringList{"add"});
}

// A name never published and an empty name, which is no service name, must both fail.
void AvahiEngineTest::failedResolveEndsWithinTimeout_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("never published") << fullName("norvexa_9999999999");
    QTest::newRow("not a service name") << QString();
}

void AvahiEngineTest::failedResolveEndsWithinTimeout()
{
    QFETCH(QString, name);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!engine->resolve(browsedType, name));
    // The bound is the engine's time-out plus slack, so neither case may hang beyond it.
    QVERIFY2(clock.elapsed() <= resolveLimitMs, qPrintable(QString::number(clock.elapsed())));
}

// Every resolve uses a resolver of its own: one after the other and from
// several threads at once, each must get the record. Reports the latency.
void AvahiEngineTest::manyResolvesFromSeveralThreads()
{
    constexpr int resolvesPerRun = 150;
    constexpr int threadCount = 3;
    Publisher device;
    QVERIFY(device.publish("norvexa_0000000004", "127.0.0.14", 8081, {"type=tesk_plug"}));
    const QString name = fullName("norvexa_0000000004");
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(name), QStringList{"add"}, announceMs);

    // Atomic because the same counter is shared by the sequential run and the three threads.
    std::atomic<int> found{0};
    const auto resolveRun = [&] {
        for (int i = 0; i < resolvesPerRun; ++i) {
            const std::optional<ServiceRecord> record = engine->resolve(browsedType, name);
            // Counts only records with the published address, so an empty or wrong answer lowers
            // the total.
            if (record && record->address == QByteArray("\x7f\x00\x00\x0e", 4))
                ++found;
        }
    };

    QElapsedTimer clock;
    clock.start();
    resolveRun();
    // restart returns the sequential run's time and begins timing the threaded run.
    const qint64 sequentialMs = clock.restart();
    QCOMPARE(found.load(), resolvesPerRun);

    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back(resolveRun);
    for (std::thread &thread : threads)
        thread.join();
    // found is cumulative: 150 sequential plus 3 x 150 threaded gives 600.
    QCOMPARE(found.load(), resolvesPerRun * (1 + threadCount));
    qInfo("%d resolves in a row: %.2f ms each; %d threads x %d: %lld ms in all", resolvesPerRun,
          double(sequentialMs) / resolvesPerRun, threadCount, resolvesPerRun, clock.elapsed());
}

// Runs last: it restarts the world's daemon.
void AvahiEngineTest::daemonRestartIsSurvived()
{
    const QString before = fullName("norvexa_0000000005");
    {
        Publisher device;
        QVERIFY(device.publish("norvexa_0000000005", "127.0.0.15", 8081, {"type=tesk_plug"}));
        QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(before), QStringList{"add"}, announceMs);

        QFile pidFile(daemonPidFile);
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        // trimmed drops the newline; toInt gives 0 for unparsable text, which the check below
        // rejects, keeping kill away from 0, the process group, and 1, init.
        const pid_t daemonPid = pidFile.readAll().trimmed().toInt();
        QVERIFY(daemonPid > 1);
        QCOMPARE(::kill(daemonPid, SIGTERM), 0);
        // Waits for the engine to notice the daemon has gone.
        QTRY_VERIFY_WITH_TIMEOUT(!engine->isAvailable(), 5000);
    }

    QElapsedTimer clock;
    clock.start();
    // With no daemon, resolve must fail within 1 s rather than wait out its time-out.
    QVERIFY(!engine->resolve(browsedType, before));
    QVERIFY(clock.elapsed() < 1000);

    // A second daemon would refuse to start while the old one still runs;
    // the old one removes its pid file as it exits.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(daemonPidFile), 5000);
    // Starts a new daemon with the world's command, which must exit with 0.
    QCOMPARE(QProcess::execute(QStringLiteral("/bin/sh"),
                               {QStringLiteral("-c"), qEnvironmentVariable("TESK_WORLD_AVAHI_CMD")}),
             0);
    // The engine must reconnect on its own within 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(engine->isAvailable(), 10000);

    // Its publisher went down with the old daemon, so nobody announces it again.
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(before), (QStringList{"add", "remove"}),
                              8000);

    // A device published after the restart must be added and resolvable, so browsing resumed on
    // the new daemon.
    Publisher device;
    QVERIFY(device.publish("norvexa_0000000006", "127.0.0.16", 8081, {"type=tesk_plug"}));
    const QString after = fullName("norvexa_0000000006");
    QTRY_COMPARE_WITH_TIMEOUT(listener->eventsFor(after), QStringList{"add"}, announceMs);
    QVERIFY(engine->resolve(browsedType, after));
}

// No GUI application is needed; the core event loop drives the QTRY waits.
QTEST_GUILESS_MAIN(AvahiEngineTest)
#include "tst_avahiengine.moc"
