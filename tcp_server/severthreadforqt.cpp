/*
 * Serves `morva.bin` to armed devices from one thread. create() checks the PC address, takes the
 * file's length, opens a non-blocking listening socket and an eventfd, binds the first usable port
 * and listens. run() polls the eventfd, the listener and each peer's connection, waking no later
 * than the nearest deadline. arm() and stop() act from other threads through atomics and a write
 * to the eventfd. For each peer, a connection is accepted, a request is read and handled, a GET
 * queues a range that sendPending writes out before telling its progress, and a POST sets the
 * final result. Each final message is told at once, except the last, which waits until every
 * socket is closed.
 */
#include "severthreadforqt.h"

#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString workingCopy = QStringLiteral("morva.bin");
constexpr int readSize = 1024;
constexpr int backlog = 5;

QString failureText(const char *step, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(strerror(error)));
}

QString portList()
{
    QStringList ports;
    for (const int port : SeverThreadForQT::serverPorts)
        ports << QString::number(port);
    return ports.mid(0, ports.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + ports.last();
}

} // namespace

std::unique_ptr<SeverThreadForQT> SeverThreadForQT::create(const QString &server_ip, const QString &peer_ip,
                                                           QString *why, const Timeouts &timeouts)
{
    // The single peer is armed before the thread runs, so run() finds it armed and starts its
    // fetch clock at once.
    std::unique_ptr<SeverThreadForQT> server = create(server_ip, QStringList{peer_ip}, why, timeouts);
    if (server)
        server->peers.front().armed = true;
    return server;
}

std::unique_ptr<SeverThreadForQT> SeverThreadForQT::create(const QString &server_ip, const QStringList &peer_ips,
                                                           QString *why, const Timeouts &timeouts)
{
    // Cleared so that a non-empty `why` below marks a failure.
    why->clear();
    in_addr address = {};
    if (inet_pton(AF_INET, server_ip.toLatin1().constData(), &address) != 1) {
        *why = QStringLiteral("no usable PC address \"%1\"").arg(server_ip);
        return nullptr;
    }
    // Read once: `bin_len` stays this value for every response head and progress message, while
    // do_GET reopens the file for each range.
    const std::optional<qint64> length = count_bin_len();
    if (!length) {
        *why = QStringLiteral("%1 cannot be read").arg(workingCopy);
        return nullptr;
    }
    // Non-blocking, so accept, recv and send never stall the poll loop.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int on = 1;
    int error = 0;
    int port = 0;
    // The chain stops at the first failing step, and its reason in `why` also stops creation.
    if (fd < 0 || wake < 0)
        *why = failureText(fd < 0 ? "socket" : "eventfd", errno);
    else if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        *why = failureText("setsockopt", errno);
    else if ((port = check_port(fd, address.s_addr, &error)) == 0)
        *why = error == EACCES || error == EADDRINUSE
            ? QStringLiteral("none of the ports %1 is free (%2)").arg(portList(), failureText("bind", error))
            : failureText("bind", error);
    else if (::listen(fd, backlog) != 0)
        *why = failureText("listen", errno);
    // Both descriptors are closed on any failure, so nothing outlives a failed create.
    if (!why->isEmpty()) {
        ::close(fd);
        ::close(wake);
        return nullptr;
    }
    return std::unique_ptr<SeverThreadForQT>(new SeverThreadForQT(fd, wake, port, peer_ips, *length, timeouts));
}

SeverThreadForQT::SeverThreadForQT(int sockfd, int wakefd, int port, const QStringList &peer_ips, qint64 bin_len,
                                   const Timeouts &timeouts)
    : sockfd(sockfd)
    , wakefd(wakefd)
    , boundPort(port)
    , bin_len(bin_len)
    , timeouts(timeouts)
    , armRequests(new std::atomic<bool>[size_t(peer_ips.size())])
{
    for (int i = 0; i < peer_ips.size(); ++i) {
        Peer peer;
        // An address that does not parse matches no connection.
        peer.address = QHostAddress(peer_ips[i]);
        peer.ip = peer_ips[i];
        peers.push_back(peer);
        // Each slot is set explicitly, so every peer starts with no arm request.
        armRequests[size_t(i)] = false;
    }
}

SeverThreadForQT::~SeverThreadForQT()
{
    // Closes the connections and the listener, then the wake-up descriptor.
    closeAll();
    ::close(wakefd);
}

// The first port that binds; a port that needs a privilege this process
// lacks, or that another socket holds, gives way to the next. 0 when none
// binds, with the last failure in `lastError`.
int SeverThreadForQT::check_port(int fd, quint32 address, int *lastError)
{
    // Tries the ports in order. Without the privilege for 776, EACCES moves on to 1080. If 1080 is
    // held, EADDRINUSE moves on to 8888. Any other error ends the search with 0.
    for (const int port : serverPorts) {
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(quint16(port));
        at.sin_addr.s_addr = address;
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0)
            return port;
        *lastError = errno;
        if (errno != EACCES && errno != EADDRINUSE)
            return 0;
    }
    return 0;
}

std::optional<qint64> SeverThreadForQT::count_bin_len()
{
    QFile file(workingCopy);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.size();
}

void SeverThreadForQT::stop()
{
    // Set before the wake-up, so the woken loop already sees it.
    stopping = true;
    ::eventfd_write(wakefd, 1);
}

void SeverThreadForQT::arm(const QString &peer_ip)
{
    // Every peer with that address gets a request.
    for (size_t i = 0; i < peers.size(); ++i) {
        // The addresses never change once built, so any thread may read them.
        if (peers[i].ip == peer_ip)
            armRequests[i] = true;
    }
    ::eventfd_write(wakefd, 1);
}

void SeverThreadForQT::takeArms()
{
    eventfd_t count = 0;
    ::eventfd_read(wakefd, &count);
    for (size_t i = 0; i < peers.size(); ++i) {
        // Each peer is armed once, and its fetch clock starts at arming rather than at server
        // start.
        if (!peers[i].armed && armRequests[i]) {
            peers[i].armed = true;
            peers[i].lastFetch = Clock::now();
        }
    }
}

void SeverThreadForQT::run()
{
    // Gives the peer armed by the single-peer create() a fetch clock that starts with the thread.
    for (Peer &peer : peers)
        peer.lastFetch = Clock::now();
    takeArms();
    while (!allDone() && !stopping) {
        // Index 0 is the wake-up, index 1 the listener, and from index 2 on each connection in the
        // order of `served`.
        std::vector<pollfd> waits = {{wakefd, POLLIN, 0}, {sockfd, POLLIN, 0}};
        std::vector<Peer *> served;
        for (Peer &peer : peers) {
            if (peer.connfd >= 0) {
                // While a response is pending, only writability is polled, so the next request is
                // not read until the response is out.
                waits.push_back({peer.connfd, short(peer.outgoing.isEmpty() ? POLLIN : POLLOUT), 0});
                served.push_back(&peer);
            }
        }
        // An interrupted poll just goes round again; any other poll error ends the server.
        if (::poll(waits.data(), waits.size(), pollTimeoutMs(Clock::now())) < 0 && errno != EINTR)
            break;
        if (waits[0].revents != 0)
            takeArms();
        if (stopping)
            break;
        // Connections first: an accept may replace one of them.
        for (size_t i = 0; i < served.size(); ++i) {
            // `served` and the indexes were taken before accept, so each event still belongs to
            // the connection it was polled on.
            if (waits[i + 2].revents != 0)
                serve(*served[i], waits[i + 2].revents);
        }
        if (waits[1].revents != 0)
            acceptConnections();
        const Clock::time_point now = Clock::now();
        for (Peer &peer : peers)
            expire(peer, now);
    }
    // The port is free before anyone hears that the server has ended.
    closeAll();
    // Results already told were cleared, so this tells only what is still held, normally the last
    // peer's.
    for (Peer &peer : peers)
        tellResult(peer);
}

void SeverThreadForQT::tellResult(Peer &peer)
{
    // Empty after a silent POST or once the result has been told.
    if (!peer.result.isEmpty())
        tell(peer, peer.result);
    peer.result.clear();
}

void SeverThreadForQT::tell(const Peer &peer, const QString &text)
{
    emit ota_state_Thread(text);
    // `whole` is false before the first range.
    emit peer_state(peer.ip, text, peer.send_over_flg.value_or(false));
}

bool SeverThreadForQT::allDone() const
{
    for (const Peer &peer : peers) {
        if (!peer.done)
            return false;
    }
    return true;
}

// Until the nearest time-out of any connection or device.
int SeverThreadForQT::pollTimeoutMs(Clock::time_point now) const
{
    std::optional<Clock::time_point> nearest;
    const auto consider = [&nearest](Clock::time_point at) {
        if (!nearest || at < *nearest)
            nearest = at;
    };
    for (const Peer &peer : peers) {
        if (peer.connfd >= 0)
            consider(peer.lastActivity + (peer.outgoing.isEmpty() ? timeouts.idle : timeouts.send));
        if (peer.armed && !peer.done)
            consider(peer.lastFetch + timeouts.fetch);
    }
    if (!nearest)
        return -1;
    // Rounded up, so the loop does not wake just before a deadline. Example: a connection idle for
    // 10 s with `idle` at 30 s gives 20000.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*nearest - now).count();
    // A passed deadline gives 0, so expire() runs at once. With no deadline at all, -1 waits until
    // the wake-up or a new connection.
    return int(qBound<qint64>(0, wait, 24 * 3600 * 1000));
}

// A connection that has stalled is a serving failure; a device that has
// fetched nothing for too long is given up.
void SeverThreadForQT::expire(Peer &peer, Clock::time_point now)
{
    if (peer.connfd >= 0
        && now - peer.lastActivity >= (peer.outgoing.isEmpty() ? timeouts.idle : timeouts.send))
        failConnection(peer);
    // Measured from the last GET, or from arming when no GET has come yet.
    if (peer.armed && !peer.done && now - peer.lastFetch >= timeouts.fetch) {
        peer.done = true;
        peer.result = QStringLiteral("timeout\n\n0");
        closeConnection(peer);
        // The last one is told once the port is free.
        if (!allDone())
            tellResult(peer);
    }
}

void SeverThreadForQT::acceptConnections()
{
    for (;;) {
        sockaddr_in from = {};
        socklen_t size = sizeof from;
        // Loops until the non-blocking listener has no more connections, then returns on EAGAIN or
        // any other error.
        const int fd = ::accept4(sockfd, reinterpret_cast<sockaddr *>(&from), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        const QHostAddress address(reinterpret_cast<const sockaddr *>(&from));
        Peer *match = nullptr;
        for (Peer &peer : peers) {
            // If several peers match, the last one wins.
            if (peer.armed && !peer.done && peer.address == address)
                match = &peer;
        }
        // Only a device being flashed may fetch the image or report.
        if (!match) {
            ::close(fd);
            continue;
        }
        // The device has moved on to a new connection: the old one is over.
        closeConnection(*match);
        // Closing the old connection also dropped any response not yet sent on it.
        match->connfd = fd;
        match->lastActivity = Clock::now();
    }
}

void SeverThreadForQT::serve(Peer &peer, short events)
{
    // A pending response is written whatever the events were. POLLIN, POLLHUP or POLLERR otherwise
    // go to readRequest, where recv shows data, a close or an error.
    if (!peer.outgoing.isEmpty())
        sendPending(peer);
    else if (events != 0)
        readRequest(peer);
}

void SeverThreadForQT::readRequest(Peer &peer)
{
    char buffer[readSize];
    const ssize_t count = ::recv(peer.connfd, buffer, sizeof buffer, 0);
    if (count < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            failConnection(peer);
        return;
    }
    // The device closed its side: nothing more can come on this one.
    if (count == 0) {
        closeConnection(peer);
        return;
    }
    peer.lastActivity = Clock::now();
    // fromRawData does not copy, and `buffer` stays alive while handle() runs.
    switch (handle(peer, QByteArray::fromRawData(buffer, int(count)))) {
    case Outcome::Failed:
        failConnection(peer);
        break;
    case Outcome::Finished:
        peer.done = true;
        closeConnection(peer);
        // The result is told now unless this was the last peer, whose result run() tells once the
        // port is free.
        if (!allDone())
            tellResult(peer);
        break;
    case Outcome::Continue:
        // Tries to send right away instead of waiting for the next poll.
        if (!peer.outgoing.isEmpty())
            sendPending(peer);
        break;
    }
}

void SeverThreadForQT::sendPending(Peer &peer)
{
    // Partial sends advance `outgoingSent`. EAGAIN returns, and POLLOUT resumes the send later.
    while (peer.outgoingSent < peer.outgoing.size()) {
        const ssize_t count = ::send(peer.connfd, peer.outgoing.constData() + peer.outgoingSent,
                                     size_t(peer.outgoing.size() - peer.outgoingSent), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // A send of 0 bytes or any other error fails the connection.
        if (count <= 0) {
            failConnection(peer);
            return;
        }
        peer.outgoingSent += count;
        peer.lastActivity = Clock::now();
    }
    peer.outgoing.clear();
    peer.outgoingSent = 0;
    // The progress message is told only once the whole response has gone out.
    tell(peer, peer.afterSending);
}

// Each read is one request; "GET" wins over "POST".
SeverThreadForQT::Outcome SeverThreadForQT::handle(Peer &peer, const QByteArray &text)
{
    // Requests of any other kind are ignored and the connection stays open. Text that is not a
    // request falls out of the switch and fails.
    switch (DownloadRequest::kind_of(text)) {
    case DownloadRequest::Kind::Get:
        return do_GET(peer, text) ? Outcome::Continue : Outcome::Failed;
    case DownloadRequest::Kind::Post:
        return do_POST(peer, text);
    case DownloadRequest::Kind::Other:
        return Outcome::Continue;
    case DownloadRequest::Kind::NotText:
        break;
    }
    return Outcome::Failed;
}

// After any serving failure the connection is closed, so that the device
// knows at once and opens a new one.
void SeverThreadForQT::failConnection(Peer &peer)
{
    // The FlashJob side only passes this message on; the peer stays under way and may connect
    // again.
    tell(peer, QStringLiteral("ERR\n\n0"));
    closeConnection(peer);
}

void SeverThreadForQT::closeConnection(Peer &peer)
{
    // Repeating the call is harmless: `connfd` is already -1, so it only clears the buffer.
    if (peer.connfd >= 0)
        ::close(peer.connfd);
    peer.connfd = -1;
    peer.outgoing.clear();
    peer.outgoingSent = 0;
}

void SeverThreadForQT::closeAll()
{
    for (Peer &peer : peers)
        closeConnection(peer);
    if (sockfd >= 0)
        ::close(sockfd);
    sockfd = -1;
}

// Queues the answer to one range; it goes out as the connection takes it.
bool SeverThreadForQT::do_GET(Peer &peer, const QByteArray &text)
{
    // Any failure here fails the connection.
    const std::optional<DownloadRequest::Range> range = DownloadRequest::get_range_bytes(text);
    if (!range)
        return false;
    QFile file(workingCopy);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The count comes from the range and the file's current size. A count of 0 sends the head
    // alone.
    const qint64 count = DownloadRequest::bytes_to_serve(*range, file.size());
    QByteArray bytes;
    if (count > 0) {
        if (!file.seek(range->start))
            return false;
        bytes = file.read(count);
        if (bytes.size() != count)
            return false;
    }
    // Example: with `bin_len` 1000, a range ending at 999 marks the peer whole, and a range ending
    // at 499 does not.
    ckeck_finsh(peer, range->end);
    peer.outgoing = DownloadRequest::response_head(*range, count, bin_len) + bytes;
    peer.outgoingSent = 0;
    peer.afterSending = DownloadRequest::progress_message(range->start, bin_len);
    // Each served range restarts the fetch clock.
    peer.lastFetch = Clock::now();
    return true;
}

void SeverThreadForQT::ckeck_finsh(Peer &peer, qint64 end)
{
    peer.send_over_flg = end == bin_len - 1;
}

SeverThreadForQT::Outcome SeverThreadForQT::do_POST(Peer &peer, const QByteArray &text)
{
    const DownloadRequest::Result result = DownloadRequest::read_result(text);
    switch (result.verdict) {
    case DownloadRequest::Verdict::Malformed:
        return Outcome::Failed;
    case DownloadRequest::Verdict::Success:
        // A success before any range fails the connection. After a range it becomes "post\n\n0" if
        // the last range reached the end, and "post\n\n1" otherwise.
        if (!peer.send_over_flg)
            return Outcome::Failed;
        peer.result = QStringLiteral("post\n\n") + (*peer.send_over_flg ? '0' : '1');
        break;
    case DownloadRequest::Verdict::Failure:
        // The device's own code is passed on, for example "post\n\n404".
        peer.result = QStringLiteral("post\n\n%1").arg(result.code);
        break;
    case DownloadRequest::Verdict::Silent:
        // The peer is done without any message.
        break;
    }
    return Outcome::Finished;
}
