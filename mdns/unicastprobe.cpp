/*
 * Sends TXT queries straight to devices and matches their answers. send() has prepare() stamp a
 * fresh random id into the query and note the probe in `awaited`, then sends it to port 5353 of
 * the device. receive() drains the non-blocking socket and hands each datagram to take(). take()
 * parses the datagram with parseAnswer() and accepts it only when it matches a probe still
 * awaited. Stale probes are swept from the table only as the table grows.
 */
#include "unicastprobe.h"

#include "announcementlistener.h"

// Before ldns, which would otherwise make true and false ints.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace {

constexpr size_t maxDatagram = 9000;
// The table of probes awaiting an answer is swept no more often than this
// size allows.
constexpr size_t minDropAt = 64;

qint64 nowMs()
{
    using namespace std::chrono;
    // A steady clock, so changes to the wall clock do not move the answer window.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct PacketDeleter
{
    void operator()(ldns_pkt *packet) const { ldns_pkt_free(packet); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketDeleter>;

// The rdata of the first TXT record in `answers` owned by `owner`.
std::optional<QByteArray> txtOf(const ldns_rr_list *answers, const ldns_rdf *owner)
{
    for (size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
        const ldns_rr *record = ldns_rr_list_rr(answers, i);
        if (ldns_rr_get_type(record) != LDNS_RR_TYPE_TXT
            || ldns_dname_compare(ldns_rr_owner(record), owner) != 0)
            continue;
        QByteArray rdata;
        // Every field of the record is appended in order, giving all of the TXT record's strings
        // as one block.
        for (size_t field = 0; field < ldns_rr_rd_count(record); ++field) {
            const ldns_rdf *text = ldns_rr_rdf(record, field);
            rdata.append(reinterpret_cast<const char *>(ldns_rdf_data(text)),
                         static_cast<int>(ldns_rdf_size(text)));
        }
        return rdata;
    }
    return std::nullopt;
}

// DNS compares names without regard to ASCII letter case.
QByteArray lowerCaseName(const ldns_rdf *name)
{
    QByteArray wire(reinterpret_cast<const char *>(ldns_rdf_data(name)), static_cast<int>(ldns_rdf_size(name)));
    for (char &c : wire) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return wire;
}

} // namespace

UnicastProbe::UnicastProbe() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
{
    // The system caps it at its own maximum.
    const int wanted = 1 << 20;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
}

UnicastProbe::~UnicastProbe()
{
    if (fd >= 0)
        ::close(fd);
}

bool UnicastProbe::send(const QByteArray &key, const QByteArray &query, const QByteArray &ipv4)
{
    if (fd < 0 || query.isEmpty() || ipv4.size() != 4)
        return false;
    // The probe is noted before it is sent, so a send that fails still leaves an entry until a
    // later sweep removes it.
    const QByteArray packet = prepare(key, query, ipv4, nowMs());
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(mdnsPort);
    std::memcpy(&to.sin_addr, ipv4.constData(), 4);
    // True only when the whole datagram went out.
    return ::sendto(fd, packet.constData(), static_cast<size_t>(packet.size()), 0,
                    reinterpret_cast<const sockaddr *>(&to), sizeof to)
           == packet.size();
}

std::optional<UnicastProbe::Answer> UnicastProbe::receive()
{
    char buffer[maxDatagram];
    for (;;) {
        sockaddr_in from = {};
        socklen_t fromSize = sizeof from;
        const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr *>(&from), &fromSize);
        // On the non-blocking socket this ends the loop once no datagram is left, and also on any
        // other error.
        if (got < 0)
            return std::nullopt;
        if (from.sin_family != AF_INET)
            continue;
        if (std::optional<Answer> answer = take(QByteArray(buffer, static_cast<int>(got)), from, nowMs()))
            return answer;
    }
}

QByteArray UnicastProbe::prepare(const QByteArray &key, const QByteArray &query,
                                 const QByteArray &ipv4, qint64 nowMs)
{
    // dropAt starts at zero, so the first call sweeps the empty table and sets the threshold to
    // 64. After a sweep the threshold is twice what is left, and at least 64. With 30 fresh probes
    // left it becomes 64; with 50 left it becomes 100.
    if (awaited.size() >= dropAt) {
        dropExpired(nowMs);
        dropAt = std::max<size_t>(minDropAt, 2 * awaited.size());
    }
    const quint16 id = freshId(nowMs);
    awaited[id] = Awaited{key, ipv4, nowMs};
    QByteArray packet = query;
    // The DNS id is the first two header bytes, big-endian; a query shorter than that goes out
    // unchanged.
    if (packet.size() >= 2) {
        packet[0] = char(id >> 8);
        packet[1] = char(id & 0xff);
    }
    return packet;
}

std::optional<UnicastProbe::Answer> UnicastProbe::take(const QByteArray &packet, const sockaddr_in &from,
                                                       qint64 nowMs)
{
    const std::optional<Reply> reply = parseAnswer(packet);
    if (!reply)
        return std::nullopt;
    const auto found = awaited.find(reply->id);
    if (found == awaited.end())
        return std::nullopt;
    const Awaited &probe = found->second;
    // A mismatch leaves the probe waiting: a stranger must not be able to
    // cancel the device's own answer.
    if (ntohs(from.sin_port) != mdnsPort
        || QByteArray::fromRawData(reinterpret_cast<const char *>(&from.sin_addr), 4) != probe.ipv4
        || reply->question != probe.key || nowMs - probe.sentMs > answerWindowMs)
        return std::nullopt;
    Answer answer{probe.key, reply->txtRdata};
    // Erased on a match, so a second answer with the same id is dropped.
    awaited.erase(found);
    return answer;
}

// Random, so that a host that does not see the query cannot forge its
// answer; and not one that another probe still waits on.
quint16 UnicastProbe::freshId(qint64 nowMs) const
{
    quint16 id = 0;
    // If all 16 draws hit a live probe, the last id drawn is used anyway, and prepare() overwrites
    // that probe's entry.
    for (int attempt = 0; attempt < 16; ++attempt) {
        id = quint16(QRandomGenerator::system()->generate());
        const auto found = awaited.find(id);
        if (found == awaited.end() || nowMs - found->second.sentMs > answerWindowMs)
            break;
    }
    return id;
}

void UnicastProbe::dropExpired(qint64 nowMs)
{
    for (auto entry = awaited.begin(); entry != awaited.end();) {
        if (nowMs - entry->second.sentMs > answerWindowMs)
            entry = awaited.erase(entry);
        else
            ++entry;
    }
}

QByteArray UnicastProbe::query(const QString &instanceName)
{
    return AnnouncementListener::question(instanceName, AnnouncementListener::typeTxt);
}

std::optional<UnicastProbe::Reply> UnicastProbe::parseAnswer(const QByteArray &bytes)
{
    ldns_pkt *parsed = nullptr;
    if (ldns_wire2pkt(&parsed, reinterpret_cast<const uint8_t *>(bytes.constData()),
                      static_cast<size_t>(bytes.size()))
        != LDNS_STATUS_OK)
        return std::nullopt;
    const Packet packet(parsed);
    // A legacy unicast answer repeats the question it answers.
    const ldns_rr_list *questions = ldns_pkt_question(packet.get());
    // The QR bit marks a response. A query, or a response with no question or several, is refused.
    if (!ldns_pkt_qr(packet.get()) || ldns_rr_list_rr_count(questions) != 1)
        return std::nullopt;
    const ldns_rr *question = ldns_rr_list_rr(questions, 0);
    if (ldns_rr_get_type(question) != LDNS_RR_TYPE_TXT)
        return std::nullopt;
    const std::optional<QByteArray> txt = txtOf(ldns_pkt_answer(packet.get()), ldns_rr_owner(question));
    if (!txt)
        return std::nullopt;
    // The id comes from the header and the question name is lowered, so take() can compare it with
    // the key.
    return Reply{ldns_pkt_id(packet.get()), lowerCaseName(ldns_rr_owner(question)), *txt};
}
