/*
 * Tests UnicastProbe's three jobs: building a one-question TXT query for an instance name, parsing
 * a reply into its id, TXT rdata and question key, and matching incoming datagrams against a
 * prepared probe. Reply packets are built with ldns from zone-file text, socket addresses come
 * from endpoint, and idOf reads the 16-bit id back from a packet. The prepare and take tests drive
 * one UnicastProbe object. prepare is called first with the key, query, device address and a time
 * in milliseconds, and returns the packet to send. take then gets each datagram with its sender
 * and arrival time.
 */
#include "unicastprobe.h"

#include "announcementlistener.h"

// Before ldns, which would otherwise make true and false ints.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <QtTest>

#include <arpa/inet.h>

#include <cstdlib>
#include <set>

namespace {

// The one instance name that the query, parse and probe tests share.
const QString instance = QStringLiteral("norvexa_0123456789._norvexa._tcp.local.");

// What avahi-daemon answered to UnicastProbe's query for `instance` with
// id 0x1234, as captured in the isolated world.
const QByteArray avahiAnswer(
        "\x12\x34\x84\x00\x00\x01\x00\x01\x00\x00\x00\x00"
        "\x12norvexa_0123456789\x08_norvexa\x04_tcp\x05local\x00\x00\x10\x00\x01"
        "\xc0\x0c\x00\x10\x00\x01\x00\x00\x00\x0a\x00\x17\x0etype=tesk_plug\x07" "data1=x",
        91);

// A reply with `id` and the flags given, asking `question` (type TXT) and
// answering with the records given in zone-file text.
QByteArray reply(quint16 id, bool isResponse, const char *question, const QStringList &answers)
{
    ldns_rdf *owner = ldns_dname_new_frm_str(question);
    // Starts from a query with one TXT/IN question and no flags; the id and the QR bit are then
    // set by hand, so the same helper makes both replies and non-replies.
    ldns_pkt *packet = ldns_pkt_query_new(owner, LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, 0);
    ldns_pkt_set_id(packet, id);
    ldns_pkt_set_qr(packet, isResponse);
    for (const QString &text : answers) {
        ldns_rr *record = nullptr;
        // A record that ldns cannot parse is left out, so a mistyped row yields a shorter answer
        // section, not an error.
        if (ldns_rr_new_frm_str(&record, text.toUtf8().constData(), 0, nullptr, nullptr)
            == LDNS_STATUS_OK)
            ldns_pkt_push_rr(packet, LDNS_SECTION_ANSWER, record);
    }
    uint8_t *wire = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&wire, packet, &size);
    // The QByteArray copies the wire bytes, so the malloc'd buffer can be freed right after.
    const QByteArray bytes(reinterpret_cast<const char *>(wire), static_cast<int>(size));
    std::free(wire);
    ldns_pkt_free(packet);
    return bytes;
}

// Builds an IPv4 sender address in network byte order, as take expects.
sockaddr_in endpoint(const char *ipv4, quint16 port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ipv4, &address.sin_addr);
    return address;
}

quint16 idOf(const QByteArray &packet)
{
    // The DNS id is the first two bytes, high byte first; bytes 0x12 0x34 give 0x1234.
    return quint16((quint8(packet[0]) << 8) | quint8(packet[1]));
}

} // namespace

class UnicastProbeTest : public QObject
{
    Q_OBJECT

private slots:
    void queryAsksForTheTxtRecordOnce_data();
    void queryAsksForTheTxtRecordOnce();
    void parseAnswer_data();
    void parseAnswer();
    void eachProbeHasAFreshRandomId();
    void onlyTheDeviceProbedAnswers_data();
    void onlyTheDeviceProbedAnswers();
};

// The owner column is the name as ldns prints it back; an empty owner means the query must come
// out empty.
void UnicastProbeTest::queryAsksForTheTxtRecordOnce_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("owner");
    QTest::newRow("device") << instance << instance;
    // A blank is printed as \032 and an escaped dot stays escaped, so the dot stays inside the
    // first label.
    QTest::newRow("blank and escaped dot") << "My Plug\\.2._norvexa._tcp.local."
                                           << "My\\032Plug\\.2._norvexa._tcp.local.";
    // A 64-octet label is one over the DNS limit of 63, so no query can be encoded.
    QTest::newRow("label too long") << QString(64, 'a') + "._norvexa._tcp.local." << QString();
}

void UnicastProbeTest::queryAsksForTheTxtRecordOnce()
{
    QFETCH(QString, name);
    QFETCH(QString, owner);
    const QByteArray bytes = UnicastProbe::query(name);
    // Ties an empty query to an empty expected owner, so a name that cannot be encoded gives no
    // bytes at all.
    QCOMPARE(bytes.isEmpty(), owner.isEmpty());
    if (owner.isEmpty())
        return;

    ldns_pkt *packet = nullptr;
    QCOMPARE(ldns_wire2pkt(&packet, reinterpret_cast<const uint8_t *>(bytes.constData()),
                           static_cast<size_t>(bytes.size())),
             LDNS_STATUS_OK);
    // A plain question: QR and RD both clear, exactly one question, and nothing in the other three
    // sections.
    QVERIFY(!ldns_pkt_qr(packet));
    QVERIFY(!ldns_pkt_rd(packet));
    QCOMPARE(ldns_pkt_qdcount(packet), quint16(1));
    QCOMPARE(ldns_pkt_ancount(packet) + ldns_pkt_nscount(packet) + ldns_pkt_arcount(packet), 0);
    const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(packet), 0);
    QCOMPARE(ldns_rr_get_type(question), LDNS_RR_TYPE_TXT);
    QCOMPARE(ldns_rr_get_class(question), LDNS_RR_CLASS_IN);
    // ldns_rdf2str returns a malloc'd string, which is freed once it has been compared.
    char *text = ldns_rdf2str(ldns_rr_owner(question));
    QCOMPARE(QString::fromUtf8(text), owner);
    std::free(text);
    ldns_pkt_free(packet);
}

void UnicastProbeTest::parseAnswer_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("id");
    QTest::addColumn<QByteArray>("txtRdata");

    const char *name = "norvexa_0123456789._norvexa._tcp.local.";
    QTest::newRow("avahi's answer") << avahiAnswer << true << 0x1234
                                    << QByteArray("\x0etype=tesk_plug\x07" "data1=x");
    // Each TXT string keeps its length prefix: "a=\000\255" is 1+4 bytes, "" is the single byte 0,
    // "flag" is 1+4, 11 bytes in all.
    QTest::newRow("binary and empty strings")
            << reply(7, true, name, {QString(name) + " 10 IN TXT \"a=\\000\\255\" \"\" \"flag\""})
            << true << 7 << QByteArray("\x04" "a=\x00\xff" "\x00\x04" "flag", 11);
    // The answer's owner is matched without regard to letter case.
    QTest::newRow("name in other letter case")
            << reply(8, true, name, {"NORVEXA_0123456789._norvexa._TCP.local. 10 IN TXT \"k=v\""})
            << true << 8 << QByteArray("\x03k=v");
    // The question is matched without regard to letter case too, and is still returned in the
    // engine's key form.
    QTest::newRow("question in other letter case")
            << reply(9, true, "Norvexa_0123456789._NORVEXA._tcp.local.", {QString(name) + " 10 IN TXT \"k=v\""})
            << true << 9 << QByteArray("\x03k=v");
    // Only a TXT record for the asked name counts; another name or another type gives no reply.
    QTest::newRow("TXT of another name") << reply(9, true, name, {"other._norvexa._tcp.local. 10 IN TXT \"k=v\""})
                                         << false << 0 << QByteArray();
    QTest::newRow("SRV only")
            << reply(10, true, name, {QString(name) + " 10 IN SRV 0 0 8081 host.local."}) << false
            << 0 << QByteArray();
    // A query has QR clear, so it is never taken for a reply.
    QTest::newRow("a query, not a reply") << UnicastProbe::query(instance) << false << 0
                                          << QByteArray();
    // Cut to 60 bytes, the answer record is incomplete and the whole packet is refused.
    QTest::newRow("truncated") << avahiAnswer.left(60) << false << 0 << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << 0 << QByteArray();
}

void UnicastProbeTest::parseAnswer()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, answered);
    QFETCH(int, id);
    QFETCH(QByteArray, txtRdata);
    // parseAnswer gives nullopt for anything that is not a usable answer; only then are the fields
    // checked.
    const std::optional<UnicastProbe::Reply> reply = UnicastProbe::parseAnswer(packet);
    QCOMPARE(reply.has_value(), answered);
    if (!answered)
        return;
    QCOMPARE(int(reply->id), id);
    QCOMPARE(reply->txtRdata, txtRdata);
    // In the form that the engine knows its instances by.
    QCOMPARE(reply->question, *AnnouncementListener::key(instance));
}

// Ids that count up, or repeat, let a host that never sees a probe guess
// its answer.
void UnicastProbeTest::eachProbeHasAFreshRandomId()
{
    constexpr int probes = 2000;
    // One probe object across all rounds, so any counter it keeps would show up as small steps.
    UnicastProbe probe;
    const QByteArray query = UnicastProbe::query(instance);
    const QByteArray key = *AnnouncementListener::key(instance);
    std::set<quint16> ids;
    int steps = 0;
    quint16 previous = 0;
    for (int i = 0; i < probes; ++i) {
        // Same key, query, address and time every round; only the id may differ.
        const QByteArray packet = probe.prepare(key, query, QByteArray("\x7f\x00\x00\x05", 4), 1000);
        // Everything after the two id bytes must equal the query unchanged.
        QCOMPARE(packet.mid(2), query.mid(2));
        const quint16 id = idOf(packet);
        ids.insert(id);
        // The quint16 subtraction wraps, so an id just above the previous one counts even across
        // zero: 0xfff8 then 0x0002 gives a step of 10.
        steps += i > 0 && quint16(id - previous) < 16;
        previous = id;
    }
    // All 2000 ids distinct: not one repeat.
    QCOMPARE(int(ids.size()), probes);
    // With random ids, about 1999 × 16 / 65536, roughly 0.5, small steps are expected, so 10 or
    // more points to a pattern.
    QVERIFY2(steps < 10, qPrintable(QString::number(steps)));
    QVERIFY(ids.size() > 0 && *ids.rbegin() > 0x8000); // all 16 bits in use
}

// A probe for `instance` went to 127.0.0.5 at 1000 ms. Each row's datagram
// comes in at `atMs`; then the device's own answer, which counts unless
// the row's datagram was taken for it, or the wait is over.
void UnicastProbeTest::onlyTheDeviceProbedAnswers_data()
{
    // Each column varies one thing that take must check: sender address, port, id, asked name and
    // arrival time.
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("senderPort");
    QTest::addColumn<int>("idOffset");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<int>("atMs");
    QTest::addColumn<bool>("counts");
    QTest::addColumn<bool>("ownAnswerCounts");

    const QString name = instance;
    const QString other = QStringLiteral("norvexa_9999999999._norvexa._tcp.local.");
    // `in` is 100 ms after sending; `late` is one millisecond past the window.
    const int in = 1100, late = 1000 + int(UnicastProbe::answerWindowMs) + 1;
    QTest::newRow("the device") << "127.0.0.5" << 5353 << 0 << name << in << true << false;
    // Arrival at exactly 1000 + answerWindowMs still counts, so the window includes its last
    // millisecond.
    QTest::newRow("the device, last moment") << "127.0.0.5" << 5353 << 0 << name
                                             << 1000 + int(UnicastProbe::answerWindowMs) << true << false;
    QTest::newRow("another address") << "127.0.0.6" << 5353 << 0 << name << in << false << true;
    QTest::newRow("another port") << "127.0.0.5" << 5354 << 0 << name << in << false << true;
    QTest::newRow("another id") << "127.0.0.5" << 5353 << 1 << name << in << false << true;
    QTest::newRow("another name asked") << "127.0.0.5" << 5353 << 0 << other << in << false << true;
    // Past the window, neither the row's datagram nor the device's own answer counts.
    QTest::newRow("too late") << "127.0.0.5" << 5353 << 0 << name << late << false << false;
}

void UnicastProbeTest::onlyTheDeviceProbedAnswers()
{
    QFETCH(QString, sender);
    QFETCH(int, senderPort);
    QFETCH(int, idOffset);
    QFETCH(QString, asked);
    QFETCH(int, atMs);
    QFETCH(bool, counts);
    QFETCH(bool, ownAnswerCounts);

    UnicastProbe probe;
    const QByteArray key = *AnnouncementListener::key(instance);
    // Keeps the id that prepare wrote, the one real answers must carry.
    const quint16 id = idOf(probe.prepare(key, UnicastProbe::query(instance), QByteArray("\x7f\x00\x00\x05", 4), 1000));
    const QString record = asked + " 10 IN TXT \"type=tesk_plug\"";
    // The id offset wraps in quint16, so "another id" differs by exactly one.
    const QByteArray datagram = reply(quint16(id + idOffset), true, asked.toUtf8().constData(), {record});
    const std::optional<UnicastProbe::Answer> taken
            = probe.take(datagram, endpoint(sender.toLatin1().constData(), quint16(senderPort)), atMs);
    QCOMPARE(taken.has_value(), counts);
    if (counts) {
        QCOMPARE(taken->key, key);
        QCOMPARE(taken->txtRdata, QByteArray("\x0etype=tesk_plug"));
    }

    // The device's genuine answer comes after the row's datagram. It fails only if that datagram
    // already used up the probe, or if the time is past the window.
    const QByteArray own = reply(id, true, instance.toUtf8().constData(), {instance + " 10 IN TXT \"k=v\""});
    const std::optional<UnicastProbe::Answer> ownTaken = probe.take(own, endpoint("127.0.0.5", 5353), atMs);
    QCOMPARE(ownTaken.has_value(), ownAnswerCounts);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(UnicastProbeTest)
#include "tst_unicastprobe.moc"
