/*
 * Checks AnnouncementListener's static helpers against packets built and read with ldns. parse()
 * must return the PTR, TXT, SRV and A records of a received mDNS response, with names as
 * lower-case wire-format keys, and nothing from queries, goodbyes, other classes or malformed
 * bytes. question() must build a single PTR query, and key() must turn a written name into the
 * same key that parse() gives for the name as heard. The helpers build packets from zone-file text
 * and expected Records from wire-form names, and results are compared field by field.
 */
#include "announcementlistener.h"

// Before ldns, which would otherwise make true and false ints.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <QtTest>

#include <cstdlib>
#include <memory>

namespace {

using Record = AnnouncementListener::Record;

// The top bit of the 16-bit class field, which mDNS uses as the cache-flush flag. It is ORed onto
// class IN below.
constexpr uint16_t cacheFlush = 0x8000;

// A packet with `isResponse` and the records given in zone-file text, put
// in `section`; a leading "!" sets the record's cache-flush bit.
QByteArray packet(bool isResponse, ldns_pkt_section section, const QStringList &records)
{
    ldns_pkt *built = ldns_pkt_new();
    // A response has both QR and AA set, and a query has neither, so one flag controls both.
    ldns_pkt_set_qr(built, isResponse);
    ldns_pkt_set_aa(built, isResponse);
    for (QString text : records) {
        const bool flush = text.startsWith('!');
        if (flush)
            text.remove(0, 1);
        ldns_rr *record = nullptr;
        // qFatal ends the whole run, since a typo in the test data is not a test result.
        if (ldns_rr_new_frm_str(&record, text.toUtf8().constData(), 0, nullptr, nullptr)
            != LDNS_STATUS_OK)
            qFatal("bad record in test: %s", qPrintable(text));
        if (flush)
            ldns_rr_set_class(record, static_cast<ldns_rr_class>(LDNS_RR_CLASS_IN | cacheFlush));
        ldns_pkt_push_rr(built, section, record);
    }
    uint8_t *wire = nullptr;
    size_t size = 0;
    // The wire buffer is malloc'd by ldns. It is copied into the QByteArray before it is freed.
    ldns_pkt2wire(&wire, built, &size);
    const QByteArray bytes(reinterpret_cast<const char *>(wire), static_cast<int>(size));
    std::free(wire);
    ldns_pkt_free(built);
    return bytes;
}

// The wire form of a name given as its labels.
QByteArray wireName(const QList<QByteArray> &labels)
{
    // Each label is preceded by its length byte, and the root's zero byte ends the name. For
    // example, {"tesk-0123456789", "local"} gives 15, the label, 5, "local", 0.
    QByteArray wire;
    for (const QByteArray &label : labels)
        wire += char(label.size()) + label;
    return wire + '\0';
}

// All in lower case, because key() and parse() lower-case whatever case the responder used.
const QByteArray instanceKey =
        wireName({"norvexa_0123456789", "_norvexa", "_tcp", "local"});
const QByteArray hostKey = wireName({"tesk-0123456789", "local"});
const QByteArray typeKey = wireName({"_norvexa", "_tcp", "local"});

// A device's announcement of its records, as a responder sends it; names
// in mixed case, as a responder may write them.
const QStringList announcement = {
        "_norvexa._tcp.local. 4500 IN PTR Norvexa_0123456789._norvexa._tcp.local.",
        "!norvexa_0123456789._norvexa._tcp.local. 4500 IN TXT \"type=tesk_plug\" \"data1=on\"",
        "!norvexa_0123456789._norvexa._tcp.local. 120 IN SRV 0 0 8081 Tesk-0123456789.local.",
        "!TESK-0123456789.local. 120 IN A 10.77.1.10"};

// The TXT rdata exactly as on the wire, with each string behind its length byte. The explicit size
// keeps the array from being cut short.
const QByteArray txtRdata("\x0etype=tesk_plug\x08" "data1=on", 24);

Record txtRecord()
{
    // The owner is the lower-cased instance key. There is no target and the port is 0, since TXT
    // has neither.
    return {instanceKey, AnnouncementListener::typeTxt, txtRdata, {}, 0};
}

Record srvRecord()
{
    // The host is matched against key(), so it comes in lower case.
    return {instanceKey, AnnouncementListener::typeSrv, {}, hostKey, 8081};
}

Record ptrRecord()
{
    // The instance is shown as it was written.
    return {typeKey, AnnouncementListener::typePtr, {},
            wireName({"Norvexa_0123456789", "_norvexa", "_tcp", "local"}), 0};
}

Record aRecord()
{
    // The A record's rdata is kept as its raw address bytes.
    return {hostKey, AnnouncementListener::typeA, QByteArray("\x0a\x4d\x01\x0a", 4), {}, 0};
}

} // namespace

// Lets QVector<Record> be a data column in parse_data.
Q_DECLARE_METATYPE(QVector<Record>)

class AnnouncementListenerTest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void questionAsksForTheType();
    void keyMatchesWhatIsHeard_data();
    void keyMatchesWhatIsHeard();
};

void AnnouncementListenerTest::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QVector<Record>>("expected");

    // Expected in the order the announcement lists them: PTR, TXT, SRV, A.
    const QVector<Record> allFour = {ptrRecord(), txtRecord(), srvRecord(), aRecord()};
    QTest::newRow("announcement") << packet(true, LDNS_SECTION_ANSWER, announcement) << allFour;
    // Records count the same whether they arrive as answers or as additional records.
    QTest::newRow("answer's additional records")
            << packet(true, LDNS_SECTION_ADDITIONAL, announcement) << allFour;
    QTest::newRow("without cache-flush bit")
            << packet(true, LDNS_SECTION_ANSWER,
                      {"norvexa_0123456789._norvexa._tcp.local. 4500 IN TXT \"type=tesk_plug\" "
                       "\"data1=on\""})
            << QVector<Record>{txtRecord()};
    // Types other than the four are skipped.
    QTest::newRow("other types")
            << packet(true, LDNS_SECTION_ANSWER,
                      {"norvexa_0123456789._norvexa._tcp.local. 120 IN AAAA ::1",
                       "norvexa_0123456789._norvexa._tcp.local. 120 IN CNAME tesk-0123456789.local."})
            << QVector<Record>{};
    // Records with TTL 0 are goodbyes and yield nothing.
    QTest::newRow("goodbye")
            << packet(true, LDNS_SECTION_ANSWER,
                      {"!norvexa_0123456789._norvexa._tcp.local. 0 IN TXT \"type=tesk_plug\"",
                       "!tesk-0123456789.local. 0 IN A 10.77.1.10"})
            << QVector<Record>{};
    // A query yields no records, even when it carries records of its own.
    QTest::newRow("query with known answers")
            << packet(false, LDNS_SECTION_ANSWER, announcement) << QVector<Record>{};
    QTest::newRow("prober's proposal")
            << packet(false, LDNS_SECTION_AUTHORITY, announcement) << QVector<Record>{};
    QTest::newRow("other class")
            << packet(true, LDNS_SECTION_ANSWER, {"tesk-0123456789.local. 120 CH A 10.77.1.10"})
            << QVector<Record>{};
    const QByteArray whole = packet(true, LDNS_SECTION_ANSWER, announcement);
    // Three bytes short: the whole packet is rejected, and even records complete before the cut
    // are not returned.
    QTest::newRow("truncated") << whole.left(whole.size() - 3) << QVector<Record>{};
    QTest::newRow("empty") << QByteArray() << QVector<Record>{};
    QTest::newRow("garbage") << QByteArray(512, '\xff') << QVector<Record>{};
}

void AnnouncementListenerTest::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QVector<Record>, expected);

    const std::vector<Record> records = AnnouncementListener::parse(bytes);
    QCOMPARE(int(records.size()), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(records[size_t(i)].owner, expected[i].owner);
        QCOMPARE(records[size_t(i)].type, expected[i].type);
        QCOMPARE(records[size_t(i)].rdata, expected[i].rdata);
        QCOMPARE(records[size_t(i)].target, expected[i].target);
        QCOMPARE(records[size_t(i)].port, expected[i].port);
    }
}

// The one question the engine asks the link: for every instance of the
// type, as a multicast query (id 0, no recursion) that asks for answers to
// the group.
void AnnouncementListenerTest::questionAsksForTheType()
{
    const QByteArray bytes = AnnouncementListener::question("_norvexa._tcp.local.", AnnouncementListener::typePtr);
    ldns_pkt *parsed = nullptr;
    QCOMPARE(ldns_wire2pkt(&parsed, reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())),
             LDNS_STATUS_OK);
    // Frees the parsed packet on every return, including one from a failing QCOMPARE below.
    const std::unique_ptr<ldns_pkt, void (*)(ldns_pkt *)> packet(parsed, ldns_pkt_free);
    QCOMPARE(ldns_pkt_id(parsed), uint16_t(0));
    QVERIFY(!ldns_pkt_qr(parsed) && !ldns_pkt_rd(parsed));
    // Exactly one question and no records in any other section.
    QCOMPARE(ldns_pkt_ancount(parsed) + ldns_pkt_nscount(parsed) + ldns_pkt_arcount(parsed), 0);
    QCOMPARE(ldns_pkt_qdcount(parsed), uint16_t(1));
    const ldns_rr *asked = ldns_rr_list_rr(ldns_pkt_question(parsed), 0);
    QCOMPARE(ldns_rr_get_type(asked), LDNS_RR_TYPE_PTR);
    QCOMPARE(ldns_rr_get_class(asked), LDNS_RR_CLASS_IN);
    const ldns_rdf *owner = ldns_rr_owner(asked);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(ldns_rdf_data(owner)), int(ldns_rdf_size(owner))), typeKey);

    // A 64-byte label is too long for DNS, whose labels hold at most 63 bytes, so no question is
    // built.
    QVERIFY(AnnouncementListener::question(QString(64, 'a') + ".local.", AnnouncementListener::typePtr).isEmpty());
}

// Names as Avahi writes them (a dot or a backslash in a label escaped),
// matched against what a responder sends, whatever its letter case.
void AnnouncementListenerTest::keyMatchesWhatIsHeard_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("heard");

    QTest::newRow("instance") << "norvexa_0123456789._norvexa._tcp.local." << instanceKey;
    // A missing final dot gives the same key.
    QTest::newRow("no final dot") << "norvexa_0123456789._norvexa._tcp.local" << instanceKey;
    QTest::newRow("upper case") << "NORVEXA_0123456789._Norvexa._TCP.local." << instanceKey;
    QTest::newRow("host") << "tesk-0123456789.local" << hostKey;
    QTest::newRow("dot and blank in a label")
            << "Plug\\.one 2._norvexa._tcp.local."
            << wireName({"plug.one 2", "_norvexa", "_tcp", "local"});
    QTest::newRow("backslash in a label")
            << "a\\\\b._norvexa._tcp.local." << wireName({"a\\b", "_norvexa", "_tcp", "local"});
    // Too long for a label, so key() gives no value and value_or turns it into an empty array.
    QTest::newRow("label too long (no name)") << QString(64, 'a') + ".local." << QByteArray();
}

void AnnouncementListenerTest::keyMatchesWhatIsHeard()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, heard);

    QCOMPARE(AnnouncementListener::key(name).value_or(QByteArray()), heard);
}

QTEST_APPLESS_MAIN(AnnouncementListenerTest)
#include "tst_announcementlistener.moc"
