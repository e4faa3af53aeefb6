#include "announcementlistener.h"

// Before ldns, which would otherwise make true and false ints.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

namespace {

constexpr size_t maxDatagram = 9000;
constexpr quint16 mdnsPort = 5353;
constexpr const char *mdnsGroup = "224.0.0.251";
// Bit 15 of an mDNS record's class is its cache-flush flag.
constexpr unsigned classMask = 0x7fff;

struct PacketDeleter
{
    void operator()(ldns_pkt *packet) const { ldns_pkt_free(packet); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketDeleter>;

struct RdfDeleter
{
    void operator()(ldns_rdf *rdf) const { ldns_rdf_deep_free(rdf); }
};
using Rdf = std::unique_ptr<ldns_rdf, RdfDeleter>;

QByteArray canonical(const ldns_rdf *name)
{
    const Rdf copy(ldns_rdf_clone(name));
    ldns_dname2canonical(copy.get());
    return QByteArray(reinterpret_cast<const char *>(ldns_rdf_data(copy.get())),
                      static_cast<int>(ldns_rdf_size(copy.get())));
}

QByteArray rdataOf(const ldns_rr *record)
{
    QByteArray rdata;
    for (size_t field = 0; field < ldns_rr_rd_count(record); ++field) {
        const ldns_rdf *part = ldns_rr_rdf(record, field);
        rdata.append(reinterpret_cast<const char *>(ldns_rdf_data(part)),
                     static_cast<int>(ldns_rdf_size(part)));
    }
    return rdata;
}

void collect(const ldns_rr_list *records, std::vector<AnnouncementListener::Record> &into)
{
    for (size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
        const ldns_rr *record = ldns_rr_list_rr(records, i);
        const quint16 type = static_cast<quint16>(ldns_rr_get_type(record));
        if ((type != AnnouncementListener::typeTxt && type != AnnouncementListener::typeA)
            || (ldns_rr_get_class(record) & classMask) != LDNS_RR_CLASS_IN
            || ldns_rr_ttl(record) == 0)
            continue;
        AnnouncementListener::Record heard{canonical(ldns_rr_owner(record)), type,
                                           rdataOf(record)};
        if (type == AnnouncementListener::typeA && heard.rdata.size() != 4)
            continue;
        into.push_back(std::move(heard));
    }
}

} // namespace

AnnouncementListener::AnnouncementListener()
    : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
{
    if (fd < 0)
        return;
    const int on = 1;
    sockaddr_in group = {};
    group.sin_family = AF_INET;
    group.sin_port = htons(mdnsPort);
    inet_pton(AF_INET, mdnsGroup, &group.sin_addr);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0
        || ::bind(fd, reinterpret_cast<const sockaddr *>(&group), sizeof group) < 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    // A fleet that comes up at once announces at once; the system caps the
    // buffer at its own maximum.
    const int wanted = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    joinGroupEverywhere();
}

AnnouncementListener::~AnnouncementListener()
{
    if (fd >= 0)
        ::close(fd);
}

// An interface that comes up later is still heard: the responder joins the
// group there, and Linux hands the group's datagrams to every socket bound
// to the port unless it opts out (IP_MULTICAST_ALL).
void AnnouncementListener::joinGroupEverywhere()
{
    ifaddrs *interfaces = nullptr;
    if (::getifaddrs(&interfaces) < 0)
        return;
    for (const ifaddrs *entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET
            || !(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_MULTICAST))
            continue;
        ip_mreqn membership = {};
        inet_pton(AF_INET, mdnsGroup, &membership.imr_multiaddr);
        membership.imr_ifindex = static_cast<int>(if_nametoindex(entry->ifa_name));
        // Fails harmlessly for an interface with several addresses.
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    }
    ::freeifaddrs(interfaces);
}

std::vector<AnnouncementListener::Record> AnnouncementListener::receive(const Filter &concerns, int *read)
{
    // Kept between calls: a flood calls often.
    thread_local std::vector<char> buffers(size_t(batchSize) * maxDatagram);
    std::vector<Record> records;
    mmsghdr messages[batchSize] = {};
    iovec parts[batchSize];
    for (int i = 0; i < batchSize; ++i) {
        parts[i] = {buffers.data() + size_t(i) * maxDatagram, maxDatagram};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = fd < 0 ? -1 : ::recvmmsg(fd, messages, batchSize, MSG_DONTWAIT, nullptr);
    if (read)
        *read = std::max(got, 0);
    for (int i = 0; i < got; ++i) {
        const QByteArray packet = QByteArray::fromRawData(static_cast<const char *>(parts[i].iov_base),
                                                          static_cast<int>(messages[i].msg_len));
        if (concerns && !concerns(packet))
            continue;
        std::vector<Record> heard = parse(packet);
        std::move(heard.begin(), heard.end(), std::back_inserter(records));
    }
    return records;
}

std::vector<AnnouncementListener::Record> AnnouncementListener::parse(const QByteArray &bytes)
{
    std::vector<Record> records;
    ldns_pkt *parsed = nullptr;
    if (ldns_wire2pkt(&parsed, reinterpret_cast<const uint8_t *>(bytes.constData()),
                      static_cast<size_t>(bytes.size()))
        != LDNS_STATUS_OK)
        return records;
    const Packet packet(parsed);
    if (!ldns_pkt_qr(packet.get()))
        return records;
    // Announcements and answers; a response's authority section is unused.
    collect(ldns_pkt_answer(packet.get()), records);
    collect(ldns_pkt_additional(packet.get()), records);
    return records;
}

std::optional<QByteArray> AnnouncementListener::key(const QString &name)
{
    const Rdf parsed(ldns_dname_new_frm_str(name.toUtf8().constData()));
    if (!parsed)
        return std::nullopt;
    return canonical(parsed.get());
}
