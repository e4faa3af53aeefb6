#pragma once

#include <QByteArray>
#include <QString>

#include <netinet/in.h>

#include <optional>
#include <unordered_map>

// Direct questions to a device's own mDNS responder: a one-question query
// for an instance's TXT record, sent to the device's address on port 5353
// from an ephemeral port. Such a "legacy unicast" query (RFC 6762 §5.5)
// is answered to the sender alone, so it neither disturbs nor depends on
// the multicast caches. An answer proves the device alive and carries its
// current TXT record.
//
// Any host on the LAN can send a datagram to the probe's port, so an
// answer counts only when it comes from the address probed, from port
// 5353, with the id of that probe (random, fresh for each probe), asks the
// question that was asked, and comes within answerWindowMs. Each probe is
// answered at most once.
class UnicastProbe
{
public:
    struct Answer
    {
        // The key the probe was sent with.
        QByteArray key;
        // The TXT record's data as on the wire: length-prefixed strings.
        QByteArray txtRdata;
    };

    // What a reply to a TXT query holds, whoever sent it.
    struct Reply
    {
        quint16 id = 0;
        // The name asked, in wire form with ASCII letters in lower case
        // (AnnouncementListener::key's form).
        QByteArray question;
        QByteArray txtRdata;
    };

    static constexpr quint16 mdnsPort = 5353;
    // Far longer than a LAN's round trip, so that a poll thread held up
    // for a while still takes the answers waiting for it.
    static constexpr qint64 answerWindowMs = 5000;

    // Opens a non-blocking UDP socket with as large a receive buffer as
    // the system grants, for the answers to a round of probes; socket() is
    // -1 when that failed.
    UnicastProbe();
    ~UnicastProbe();
    UnicastProbe(const UnicastProbe &) = delete;
    UnicastProbe &operator=(const UnicastProbe &) = delete;

    int socket() const { return fd; }

    // Sends a probe made by query() to the device at `ipv4` (four bytes);
    // `key` is the instance's name as AnnouncementListener::key gives it,
    // and comes back with the answer. False when the probe could not be
    // sent (then it counts as unanswered all the same).
    bool send(const QByteArray &key, const QByteArray &query, const QByteArray &ipv4);

    // The next answer to a probe waiting on the socket; nothing once none
    // is left. Every other datagram is dropped.
    std::optional<Answer> receive();

    // send() and receive() without the socket, at `nowMs` on a monotonic
    // clock: the probe's bytes under a fresh id, noted as awaiting its
    // answer; and the answer that a datagram from `from` gives, if any.
    QByteArray prepare(const QByteArray &key, const QByteArray &query, const QByteArray &ipv4,
                       qint64 nowMs);
    std::optional<Answer> take(const QByteArray &packet, const sockaddr_in &from, qint64 nowMs);

    // The query's bytes, its id still to be set; empty when the name is no
    // valid domain name.
    static QByteArray query(const QString &instanceName);
    // The TXT record of the name asked, in a reply that asks one TXT
    // question. Nothing when the packet is no such reply.
    static std::optional<Reply> parseAnswer(const QByteArray &packet);

private:
    struct Awaited
    {
        QByteArray key;
        QByteArray ipv4;
        qint64 sentMs = 0;
    };

    quint16 freshId(qint64 nowMs) const;
    void dropExpired(qint64 nowMs);

    int fd = -1;
    std::unordered_map<quint16, Awaited> awaited;
    // Expired probes are dropped whenever the table has doubled since.
    size_t dropAt = 0;
};
