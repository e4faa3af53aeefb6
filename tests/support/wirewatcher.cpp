/*
 * Listens for mDNS multicast on one interface in a background thread and stamps each datagram with
 * its kernel receive time. For every TXT record that carries a switch state of on or off, it notes
 * the time and state under a device id cut from the instance name. firstHeard searches that
 * history under the same mutex. cpuNs gives the reader thread's CPU time, and dropsOfOtherSockets
 * adds up UDP drops of the process's other sockets. If setup fails, fd stays -1 and no thread
 * starts.
 */
#include "wirewatcher.h"

#include "announcementlistener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr quint16 mdnsPort = 5353;
constexpr const char *mdnsGroup = "224.0.0.251";
// Characters 8 to 17 of the instance name's first label.
constexpr int idFrom = 8;
// For a first label "norvexa_0123456789", characters 8 to 17 are "0123456789".
constexpr int idLength = 10;

in_addr ipv4(const QHostAddress &address)
{
    in_addr bytes = {};
    // toIPv4Address gives host byte order; in_addr needs network order.
    bytes.s_addr = htonl(address.toIPv4Address());
    return bytes;
}

// The socket inodes of the process's open files, but `except`'s.
QSet<quint64> socketInodes(int except)
{
    struct stat own = {};
    // The excepted socket is identified by its inode; if `except` is negative or fstat fails,
    // nothing is left out.
    const bool skip = except >= 0 && ::fstat(except, &own) == 0;
    QSet<quint64> inodes;
    const QString fds = QStringLiteral("/proc/self/fd");
    for (const QString &entry : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFileInfo(fds + '/' + entry).symLinkTarget();
        const QString tail = target.section('/', -1);
        if (!tail.startsWith(QLatin1String("socket:[")))
            continue;
        // The link target reads "socket:[N]": mid(8) drops "socket:[" and chopped(1) drops the
        // "]".
        const quint64 inode = tail.mid(8).chopped(1).toULongLong();
        if (!skip || inode != own.st_ino)
            inodes.insert(inode);
    }
    return inodes;
}

} // namespace

WireWatcher::WireWatcher(const QHostAddress &interfaceAddress, const std::vector<QHostAddress> &blocked)
    : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    const int on = 1;
    const int off = 0;
    const int buffer = 1 << 20;
    sockaddr_in group = {};
    group.sin_family = AF_INET;
    group.sin_port = htons(mdnsPort);
    inet_pton(AF_INET, mdnsGroup, &group.sin_addr);
    // SO_REUSEADDR lets this socket share port 5353 with other mDNS listeners, and SO_TIMESTAMPNS
    // adds a kernel receive time to each datagram. With IP_MULTICAST_ALL off, only groups this
    // socket joined are delivered, and binding to the group address keeps out unicast.
    bool ready = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
                 && ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0
                 && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0
                 && ::bind(fd, reinterpret_cast<const sockaddr *>(&group), sizeof group) == 0;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ip_mreq membership = {};
    membership.imr_multiaddr = group.sin_addr;
    membership.imr_interface = ipv4(interfaceAddress);
    ready = ready && ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
    for (const QHostAddress &source : blocked) {
        ip_mreq_source block = {};
        block.imr_multiaddr = group.sin_addr;
        block.imr_interface = ipv4(interfaceAddress);
        block.imr_sourceaddr = ipv4(source);
        // Datagrams from each blocked source address are filtered out by the kernel.
        ready = ready && ::setsockopt(fd, IPPROTO_IP, IP_BLOCK_SOURCE, &block, sizeof block) == 0;
    }
    if (!ready) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        return;
    }
    // The reader starts only after every step above succeeded.
    reader = std::thread(&WireWatcher::run, this);
}

WireWatcher::~WireWatcher()
{
    // The reader sees the flag within one 100 ms poll, so the join returns soon after.
    stop = true;
    if (reader.joinable())
        reader.join();
    if (fd >= 0)
        ::close(fd);
}

void WireWatcher::run()
{
    char data[9000];
    char control[256];
    while (!stop) {
        pollfd waiting = {fd, POLLIN, 0};
        // The 100 ms timeout makes the loop check `stop` at least that often.
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        iovec part = {data, sizeof data};
        msghdr message = {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (got <= 0)
            continue;
        // Falls back to the current realtime clock when the datagram carries no timestamp.
        qint64 ns = realtimeNs();
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp;
                memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
                // SCM_TIMESTAMPNS stamps use the realtime clock, so they compare directly with
                // realtimeNs.
                ns = qint64(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
            }
        }
        take(data, int(got), ns);
    }
}

void WireWatcher::take(const char *data, int size, qint64 ns)
{
    for (const AnnouncementListener::Record &record :
         AnnouncementListener::parse(QByteArray::fromRawData(data, size))) {
        // The switch state is found as JSON text inside the rdata; TXT records with neither state
        // are skipped.
        const bool isOn = record.rdata.contains("\"switch\":\"on\"");
        if (record.type != AnnouncementListener::typeTxt
            || (!isOn && !record.rdata.contains("\"switch\":\"off\"")) || record.owner.isEmpty())
            continue;
        // In wire form the owner begins with its first label's length byte, so the label is the
        // bytes after it.
        const int labelLength = quint8(record.owner[0]);
        const QString id = QString::fromUtf8(record.owner.mid(1, labelLength).mid(idFrom, idLength));
        std::lock_guard<std::mutex> guard(lock);
        // Entries go in arrival order, so firstHeard finds the earliest match at or after fromNs.
        heard[id].push_back({ns, isOn});
    }
}

std::optional<qint64> WireWatcher::firstHeard(const QString &id, bool on, qint64 fromNs) const
{
    std::lock_guard<std::mutex> guard(lock);
    // The id is looked up in lower case.
    const auto found = heard.find(id.toLower());
    if (found == heard.end())
        return std::nullopt;
    for (const Heard &one : found->second) {
        if (one.ns >= fromNs && one.on == on)
            return one.ns;
    }
    return std::nullopt;
}

qint64 WireWatcher::cpuNs() const
{
    clockid_t clock;
    timespec used = {};
    // Uses the reader thread's own CPU clock; with no thread, or if a call fails, the result is 0.
    if (!reader.joinable() || pthread_getcpuclockid(const_cast<std::thread &>(reader).native_handle(), &clock) != 0
        || clock_gettime(clock, &used) != 0)
        return 0;
    return qint64(used.tv_sec) * 1000000000 + used.tv_nsec;
}

qint64 WireWatcher::realtimeNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// /proc/net/udp: the inode is the 10th field, the drops the last.
quint64 WireWatcher::dropsOfOtherSockets() const
{
    // This watcher's own socket is left out, so only the drops of the process's other sockets are
    // summed.
    const QSet<quint64> inodes = socketInodes(fd);
    QFile table(QStringLiteral("/proc/net/udp"));
    if (!table.open(QIODevice::ReadOnly))
        return 0;
    quint64 drops = 0;
    // The first line is the column heading.
    table.readLine();
    while (!table.atEnd()) {
        // simplified collapses runs of blanks, so splitting on one blank yields the fields.
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() >= 13 && inodes.contains(fields[9].toULongLong()))
            drops += fields.last().toULongLong();
    }
    return drops;
}
