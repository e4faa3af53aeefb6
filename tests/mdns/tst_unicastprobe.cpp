#include "unicastprobe.h"

// Before ldns, which would otherwise make true and false ints.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <QtTest>

#include <cstdlib>

namespace {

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
    ldns_pkt *packet = ldns_pkt_query_new(owner, LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, 0);
    ldns_pkt_set_id(packet, id);
    ldns_pkt_set_qr(packet, isResponse);
    for (const QString &text : answers) {
        ldns_rr *record = nullptr;
        if (ldns_rr_new_frm_str(&record, text.toUtf8().constData(), 0, nullptr, nullptr)
            == LDNS_STATUS_OK)
            ldns_pkt_push_rr(packet, LDNS_SECTION_ANSWER, record);
    }
    uint8_t *wire = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&wire, packet, &size);
    const QByteArray bytes(reinterpret_cast<const char *>(wire), static_cast<int>(size));
    std::free(wire);
    ldns_pkt_free(packet);
    return bytes;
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
};

void UnicastProbeTest::queryAsksForTheTxtRecordOnce_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("owner");
    QTest::newRow("device") << instance << instance;
    QTest::newRow("blank and escaped dot") << "My Plug\\.2._norvexa._tcp.local."
                                           << "My\\032Plug\\.2._norvexa._tcp.local.";
    QTest::newRow("label too long") << QString(64, 'a') + "._norvexa._tcp.local." << QString();
}

void UnicastProbeTest::queryAsksForTheTxtRecordOnce()
{
    QFETCH(QString, name);
    QFETCH(QString, owner);
    const QByteArray bytes = UnicastProbe::query(0xbeef, name);
    QCOMPARE(bytes.isEmpty(), owner.isEmpty());
    if (owner.isEmpty())
        return;

    ldns_pkt *packet = nullptr;
    QCOMPARE(ldns_wire2pkt(&packet, reinterpret_cast<const uint8_t *>(bytes.constData()),
                           static_cast<size_t>(bytes.size())),
             LDNS_STATUS_OK);
    QCOMPARE(ldns_pkt_id(packet), quint16(0xbeef));
    QVERIFY(!ldns_pkt_qr(packet));
    QVERIFY(!ldns_pkt_rd(packet));
    QCOMPARE(ldns_pkt_qdcount(packet), quint16(1));
    QCOMPARE(ldns_pkt_ancount(packet) + ldns_pkt_nscount(packet) + ldns_pkt_arcount(packet), 0);
    const ldns_rr *question = ldns_rr_list_rr(ldns_pkt_question(packet), 0);
    QCOMPARE(ldns_rr_get_type(question), LDNS_RR_TYPE_TXT);
    QCOMPARE(ldns_rr_get_class(question), LDNS_RR_CLASS_IN);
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
    QTest::newRow("binary and empty strings")
            << reply(7, true, name, {QString(name) + " 10 IN TXT \"a=\\000\\255\" \"\" \"flag\""})
            << true << 7 << QByteArray("\x04" "a=\x00\xff" "\x00\x04" "flag", 11);
    QTest::newRow("name in other letter case")
            << reply(8, true, name, {"NORVEXA_0123456789._norvexa._TCP.local. 10 IN TXT \"k=v\""})
            << true << 8 << QByteArray("\x03k=v");
    QTest::newRow("TXT of another name") << reply(9, true, name, {"other._norvexa._tcp.local. 10 IN TXT \"k=v\""})
                                         << false << 0 << QByteArray();
    QTest::newRow("SRV only")
            << reply(10, true, name, {QString(name) + " 10 IN SRV 0 0 8081 host.local."}) << false
            << 0 << QByteArray();
    QTest::newRow("a query, not a reply") << UnicastProbe::query(11, instance) << false << 0
                                          << QByteArray();
    QTest::newRow("truncated") << avahiAnswer.left(60) << false << 0 << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << 0 << QByteArray();
}

void UnicastProbeTest::parseAnswer()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, answered);
    QFETCH(int, id);
    QFETCH(QByteArray, txtRdata);
    const std::optional<UnicastProbe::Answer> answer = UnicastProbe::parseAnswer(packet);
    QCOMPARE(answer.has_value(), answered);
    if (!answered)
        return;
    QCOMPARE(int(answer->id), id);
    QCOMPARE(answer->txtRdata, txtRdata);
}

QTEST_GUILESS_MAIN(UnicastProbeTest)
#include "tst_unicastprobe.moc"
