/*
 * Builds raw mDNS packets for testing a browser. Well-formed announcements for fake devices are
 * built through ldns from zone-file text. Malformed responses are assembled by hand, five kinds in
 * rotation, from a seeded generator, so the same seed gives the same bytes.
 */
#include "junkpackets.h"

// Before ldns, which would otherwise make true and false ints.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <QRandomGenerator>

#include <memory>

namespace {

constexpr const char *serviceType = "_norvexa._tcp.local.";
constexpr int headerSize = 12;
// Flags of an authoritative response.
constexpr char responseFlags[] = {char(0x84), 0x00};

struct PacketDeleter
{
    void operator()(ldns_pkt *packet) const { ldns_pkt_free(packet); }
};

// ldns parses the record from zone-file text; a record it cannot parse is skipped, and the packet
// is built without it.
void add(ldns_pkt *packet, ldns_pkt_section section, const QByteArray &text)
{
    ldns_rr *record = nullptr;
    if (ldns_rr_new_frm_str(&record, text.constData(), 0, nullptr, nullptr) == LDNS_STATUS_OK)
        ldns_pkt_push_rr(packet, section, record);
}

QByteArray announcement(int index, const QHostAddress &address)
{
    // Index 42 gives the id f000000042, the instance norvexa_f000000042 under the service type,
    // and the host fake-f000000042.local.
    const QByteArray id = "f" + QByteArray::number(index).rightJustified(9, '0');
    const QByteArray instance = "norvexa_" + id + "." + serviceType;
    const QByteArray host = "fake-" + id + ".local.";
    const std::unique_ptr<ldns_pkt, PacketDeleter> packet(ldns_pkt_new());
    ldns_pkt_set_qr(packet.get(), true);
    ldns_pkt_set_aa(packet.get(), true);
    add(packet.get(), LDNS_SECTION_ANSWER, QByteArray(serviceType) + " 4500 IN PTR " + instance);
    add(packet.get(), LDNS_SECTION_ANSWER, instance + " 120 IN SRV 0 0 8081 " + host);
    add(packet.get(), LDNS_SECTION_ANSWER,
        instance + " 4500 IN TXT \"type=tesk_plug\" \"data1={\\\"switch\\\":\\\"on\\\","
                   "\\\"startup\\\":\\\"stay\\\",\\\"pulse\\\":\\\"off\\\",\\\"pulseWidth\\\":500,"
                   "\\\"rssi\\\":-50}\"");
    // Every announcement names the same address and port 8081, whatever the index.
    add(packet.get(), LDNS_SECTION_ADDITIONAL, host + " 120 IN A " + address.toString().toLatin1());
    uint8_t *wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, packet.get(), &size) != LDNS_STATUS_OK)
        return QByteArray();
    QByteArray bytes(reinterpret_cast<const char *>(wire), int(size));
    free(wire);
    return bytes;
}

QByteArray header(quint16 questions, quint16 answers)
{
    // Standard DNS header layout: a zero ID, two flag bytes, then question, answer, authority and
    // additional counts, each big-endian.
    QByteArray bytes(2, '\0');
    bytes += QByteArray(responseFlags, 2);
    for (const quint16 count : {questions, answers, quint16(0), quint16(0)}) {
        bytes += char(count >> 8);
        bytes += char(count & 0xff);
    }
    return bytes;
}

// A TXT record's type, class, TTL and the given data length.
QByteArray recordTail(quint16 length)
{
    return QByteArray("\x00\x10\x00\x01\x00\x00\x11\x94", 8) + char(length >> 8) + char(length & 0xff);
}

QByteArray randomBytes(QRandomGenerator &random, int size)
{
    QByteArray bytes(size, '\0');
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

QByteArray malformedOne(int kind, QRandomGenerator &random)
{
    switch (kind) {
    case 0: { // random bytes that claim to be a response
        QByteArray bytes = randomBytes(random, headerSize + random.bounded(500));
        // Byte 2 is the first flag byte, so this makes the random bytes look like a response; the
        // 12-byte minimum size guarantees the index exists.
        bytes[2] = responseFlags[0];
        return bytes;
    }
    case 1: // the answer's name is a pointer to itself
        return header(0, 1) + QByteArray("\xc0\x0c", 2) + recordTail(0);
    case 2: // a TXT record longer than the packet
        // The record claims 0xfff0 bytes of data, but only 40 follow.
        return header(0, 1) + QByteArray("\x07norvexa\x00", 9) + recordTail(0xfff0)
               + randomBytes(random, 40);
    case 3: // a label that runs past the end
        return header(0, 1) + QByteArray("\x3fnorvexa", 8);
    default: // huge counts over one record
        return header(0xffff, 0xffff) + QByteArray("\x00", 1) + recordTail(4) + "abcd";
    }
}

} // namespace

std::vector<QByteArray> JunkPackets::announcements(int devices, const QHostAddress &address)
{
    std::vector<QByteArray> packets;
    for (int index = 0; index < devices; ++index)
        packets.push_back(announcement(index, address));
    return packets;
}

std::vector<QByteArray> JunkPackets::malformed(int count, quint32 seed)
{
    constexpr int kinds = 5;
    QRandomGenerator random(seed);
    std::vector<QByteArray> packets;
    for (int i = 0; i < count; ++i)
        packets.push_back(malformedOne(i % kinds, random));
    return packets;
}
