#include "unicastprobe.h"

// Before ldns, which would otherwise make true and false ints.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t maxDatagram = 9000;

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
        for (size_t field = 0; field < ldns_rr_rd_count(record); ++field) {
            const ldns_rdf *text = ldns_rr_rdf(record, field);
            rdata.append(reinterpret_cast<const char *>(ldns_rdf_data(text)),
                         static_cast<int>(ldns_rdf_size(text)));
        }
        return rdata;
    }
    return std::nullopt;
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

bool UnicastProbe::send(const QByteArray &packet, const QByteArray &ipv4)
{
    if (fd < 0 || packet.isEmpty() || ipv4.size() < 4)
        return false;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(mdnsPort);
    std::memcpy(&to.sin_addr, ipv4.constData(), 4);
    return ::sendto(fd, packet.constData(), static_cast<size_t>(packet.size()), 0,
                    reinterpret_cast<const sockaddr *>(&to), sizeof to)
           == packet.size();
}

std::optional<UnicastProbe::Answer> UnicastProbe::receive()
{
    char buffer[maxDatagram];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0)
            return std::nullopt;
        if (std::optional<Answer> answer = parseAnswer(QByteArray(buffer, static_cast<int>(got))))
            return answer;
    }
}

QByteArray UnicastProbe::query(quint16 id, const QString &instanceName)
{
    ldns_rdf *owner = ldns_dname_new_frm_str(instanceName.toUtf8().constData());
    if (!owner)
        return QByteArray();
    const Packet packet(ldns_pkt_query_new(owner, LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, 0));
    if (!packet)
        return QByteArray();
    ldns_pkt_set_id(packet.get(), id);
    uint8_t *wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, packet.get(), &size) != LDNS_STATUS_OK)
        return QByteArray();
    const QByteArray bytes(reinterpret_cast<const char *>(wire), static_cast<int>(size));
    std::free(wire);
    return bytes;
}

std::optional<UnicastProbe::Answer> UnicastProbe::parseAnswer(const QByteArray &bytes)
{
    ldns_pkt *parsed = nullptr;
    if (ldns_wire2pkt(&parsed, reinterpret_cast<const uint8_t *>(bytes.constData()),
                      static_cast<size_t>(bytes.size()))
        != LDNS_STATUS_OK)
        return std::nullopt;
    const Packet packet(parsed);
    // A legacy unicast answer repeats the question it answers.
    const ldns_rr_list *questions = ldns_pkt_question(packet.get());
    if (!ldns_pkt_qr(packet.get()) || ldns_rr_list_rr_count(questions) != 1)
        return std::nullopt;
    const ldns_rr *question = ldns_rr_list_rr(questions, 0);
    if (ldns_rr_get_type(question) != LDNS_RR_TYPE_TXT)
        return std::nullopt;
    const std::optional<QByteArray> txt = txtOf(ldns_pkt_answer(packet.get()), ldns_rr_owner(question));
    if (!txt)
        return std::nullopt;
    return Answer{ldns_pkt_id(packet.get()), *txt};
}
