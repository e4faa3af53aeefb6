#pragma once

#include <QByteArray>
#include <QString>

#include <netinet/in.h>

#include <functional>
#include <optional>
#include <vector>

// Hears what mDNS responders send to the whole link (RFC 6762 §8.3, §8.4):
// a device announces its records again whenever they change, so its new
// TXT record, or a new address, reaches the tool the moment it is sent,
// with no object per device in the daemon. It can also ask the link one
// question (ask()), whose answers come to it like announcements.
//
// The socket shares port 5353 with the system's responder. It is bound to
// the mDNS group address itself, so it gets only multicast datagrams and
// never takes a unicast datagram meant for the responder.
class AnnouncementListener
{
public:
    // A record that a response carried, with a positive TTL: goodbyes
    // (TTL 0) are the browse's to report.
    struct Record
    {
        // Owner name in canonical wire form (lower case), as key().
        QByteArray owner;
        quint16 type = 0;
        // The record's data as on the wire, for a TXT record (its
        // length-prefixed strings) and an A record (four address bytes).
        QByteArray rdata;
        // The name a PTR record points to, uncompressed wire form with its
        // letter case as sent (an instance's name is shown as it is); the
        // target host of an SRV record, in key() form.
        QByteArray target;
        // An SRV record's port.
        quint16 port = 0;
    };

    static constexpr quint16 typeA = 1;
    static constexpr quint16 typePtr = 12;
    static constexpr quint16 typeTxt = 16;
    static constexpr quint16 typeSrv = 33;
    // Datagrams that one receive() reads at most.
    static constexpr int batchSize = 64;

    // Tells, from a datagram's bytes alone, whether it may concern us.
    using Filter = std::function<bool(const QByteArray &packet)>;

    // Opens the socket and joins the mDNS group on every IPv4 interface
    // that is up and multicast-capable; socket() is -1 when that failed.
    AnnouncementListener();
    ~AnnouncementListener();
    AnnouncementListener(const AnnouncementListener &) = delete;
    AnnouncementListener &operator=(const AnnouncementListener &) = delete;

    int socket() const { return fd; }

    // Sends `question` (made by question()) to the mDNS group from port
    // 5353, so that it is answered to the whole link, on every IPv4
    // interface that is up and multicast-capable. False when it went out
    // on none.
    bool ask(const QByteArray &question) const;

    // The records (as parse() gives them) of the responses waiting on the
    // socket, read in one system call of at most batchSize datagrams. A
    // datagram that `concerns` turns down is dropped undecoded. `read`,
    // when given, is set to the number of datagrams read.
    std::vector<Record> receive(const Filter &concerns = {}, int *read = nullptr);

    // The TXT, A, PTR and SRV records of one datagram; none when it is no
    // response.
    static std::vector<Record> parse(const QByteArray &packet);

    // A query with one question for `name`'s records of `type`, id 0;
    // empty when the name is no valid domain name.
    static QByteArray question(const QString &name, quint16 type);

    // A domain name ("norvexa_0123456789._norvexa._tcp.local.", with DNS
    // escapes) in the form that Record::owner has; nothing when it is no
    // valid name.
    static std::optional<QByteArray> key(const QString &name);

private:
    struct Interface
    {
        int index = 0;
        in_addr address = {};
    };

    void joinGroupEverywhere();
    // The IPv4 interfaces that are up and multicast-capable.
    static std::vector<Interface> multicastInterfaces();

    int fd = -1;
};
