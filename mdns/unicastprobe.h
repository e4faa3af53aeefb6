#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Direct questions to a device's own mDNS responder: a one-question query
// for an instance's TXT record, sent to the device's address on port 5353
// from an ephemeral port. Such a "legacy unicast" query (RFC 6762 §5.5)
// is answered to the sender alone, so it neither disturbs nor depends on
// the multicast caches. An answer proves the device alive and carries its
// current TXT record.
class UnicastProbe
{
public:
    struct Answer
    {
        quint16 id = 0;
        // The TXT record's data as on the wire: length-prefixed strings.
        QByteArray txtRdata;
    };

    static constexpr quint16 mdnsPort = 5353;

    // Opens a non-blocking UDP socket with as large a receive buffer as
    // the system grants, for the answers to a round of probes; socket() is
    // -1 when that failed.
    UnicastProbe();
    ~UnicastProbe();
    UnicastProbe(const UnicastProbe &) = delete;
    UnicastProbe &operator=(const UnicastProbe &) = delete;

    int socket() const { return fd; }

    // Sends one query made by query(); false when it could not be sent
    // (then it counts as unanswered all the same).
    bool send(const QByteArray &query, const QByteArray &ipv4);

    // The next answer waiting on the socket; nothing once none is left.
    // Datagrams that are no answer to a TXT query are skipped.
    std::optional<Answer> receive();

    // The query's bytes; empty when the name is no valid domain name.
    static QByteArray query(quint16 id, const QString &instanceName);
    // The answer in a reply: its id and the TXT record of the name asked
    // for. Nothing when the packet is no such reply.
    static std::optional<Answer> parseAnswer(const QByteArray &packet);

private:
    int fd = -1;
};
