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
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace {

// A responder fills a datagram up to its link's MTU, which loopback's
// 64 KiB allows: a whole fleet's answer can come in one.
constexpr size_t maxDatagram = 65536;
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

QByteArray wireOf(const ldns_rdf *name)
{
    return QByteArray(reinterpret_cast<const char *>(ldns_rdf_data(name)), static_cast<int>(ldns_rdf_size(name)));
}

// SRV: priority, weight, port, target.
constexpr size_t srvFields = 4;

// What a record of a type we read says; false when it is malformed.
bool decode(const ldns_rr *record, AnnouncementListener::Record &heard)
{
    switch (heard.type) {
    case AnnouncementListener::typeA:
        heard.rdata = rdataOf(record);
        return heard.rdata.size() == 4;
    case AnnouncementListener::typeTxt:
        heard.rdata = rdataOf(record);
        return true;
    case AnnouncementListener::typePtr:
        if (ldns_rr_rd_count(record) != 1 || ldns_rdf_get_type(ldns_rr_rdf(record, 0)) != LDNS_RDF_TYPE_DNAME)
            return false;
        heard.target = wireOf(ldns_rr_rdf(record, 0));
        return true;
    case AnnouncementListener::typeSrv:
        if (ldns_rr_rd_count(record) != srvFields
            || ldns_rdf_get_type(ldns_rr_rdf(record, 3)) != LDNS_RDF_TYPE_DNAME)
            return false;
        heard.port = ldns_rdf2native_int16(ldns_rr_rdf(record, 2));
        heard.target = canonical(ldns_rr_rdf(record, 3));
        return true;
    default:
        return false;
    }
}

void collect(const ldns_rr_list *records, std::vector<AnnouncementListener::Record> &into)
{
    for (size_t i = 0; i < ldns_rr_list_rr_count(records); ++i) {
        const ldns_rr *record = ldns_rr_list_rr(records, i);
        if ((ldns_rr_get_class(record) & classMask) != LDNS_RR_CLASS_IN || ldns_rr_ttl(record) == 0)
            continue;
        AnnouncementListener::Record heard;
        heard.type = static_cast<quint16>(ldns_rr_get_type(record));
        if (!decode(record, heard))
            continue;
        heard.owner = canonical(ldns_rr_owner(record));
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

std::vector<AnnouncementListener::Interface> AnnouncementListener::multicastInterfaces()
{
    std::vector<Interface> found;
    ifaddrs *interfaces = nullptr;
    if (::getifaddrs(&interfaces) < 0)
        return found;
    for (const ifaddrs *entry = interfaces; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET
            || !(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_MULTICAST))
            continue;
        const int index = static_cast<int>(if_nametoindex(entry->ifa_name));
        // An interface with several addresses is listed once, with its first.
        const bool known = std::any_of(found.begin(), found.end(),
                                       [index](const Interface &interface) { return interface.index == index; });
        if (index > 0 && !known)
            found.push_back({index, reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr});
    }
    ::freeifaddrs(interfaces);
    return found;
}

// An interface that comes up later is still heard: the responder joins the
// group there, and Linux hands the group's datagrams to every socket bound
// to the port unless it opts out (IP_MULTICAST_ALL).
void AnnouncementListener::joinGroupEverywhere()
{
    for (const Interface &interface : multicastInterfaces()) {
        ip_mreqn membership = {};
        inet_pton(AF_INET, mdnsGroup, &membership.imr_multiaddr);
        membership.imr_ifindex = interface.index;
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    }
}

// The port stays 5353, which makes responders answer to the group rather
// than to us alone (RFC 6762 §6.7). The source address is named: the
// socket is bound to the group, and the system would not take a loopback
// address for a datagram to it.
bool AnnouncementListener::ask(const QByteArray &question) const
{
    if (fd < 0 || question.isEmpty())
        return false;
    sockaddr_in group = {};
    group.sin_family = AF_INET;
    group.sin_port = htons(mdnsPort);
    inet_pton(AF_INET, mdnsGroup, &group.sin_addr);
    // Responders ignore multicast with a lower hop limit (RFC 6762 §11).
    const int ttl = 255;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    bool sent = false;
    for (const Interface &interface : multicastInterfaces()) {
        iovec part = {const_cast<char *>(question.constData()), size_t(question.size())};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message = {};
        message.msg_name = &group;
        message.msg_namelen = sizeof group;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info = {};
        info.ipi_ifindex = interface.index;
        info.ipi_spec_dst = interface.address;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
        sent = ::sendmsg(fd, &message, 0) == question.size() || sent;
    }
    return sent;
}

std::vector<AnnouncementListener::Record> AnnouncementListener::receive(const Filter &concerns, int *read)
{
    // Kept between calls: a flood calls often. Left uninitialised, so that
    // only the pages that datagrams fill take memory.
    thread_local const std::unique_ptr<char[]> buffers(new char[size_t(batchSize) * maxDatagram]);
    std::vector<Record> records;
    mmsghdr messages[batchSize] = {};
    iovec parts[batchSize];
    for (int i = 0; i < batchSize; ++i) {
        parts[i] = {buffers.get() + size_t(i) * maxDatagram, maxDatagram};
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

QByteArray AnnouncementListener::question(const QString &name, quint16 type)
{
    ldns_rdf *owner = ldns_dname_new_frm_str(name.toUtf8().constData());
    if (!owner)
        return QByteArray();
    const Packet packet(ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, 0));
    if (!packet)
        return QByteArray();
    // Multicast questions carry id 0 (RFC 6762 §18.1).
    ldns_pkt_set_id(packet.get(), 0);
    uint8_t *wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, packet.get(), &size) != LDNS_STATUS_OK)
        return QByteArray();
    const QByteArray bytes(reinterpret_cast<const char *>(wire), static_cast<int>(size));
    std::free(wire);
    return bytes;
}

std::optional<QByteArray> AnnouncementListener::key(const QString &name)
{
    const Rdf parsed(ldns_dname_new_frm_str(name.toUtf8().constData()));
    if (!parsed)
        return std::nullopt;
    return canonical(parsed.get());
}
