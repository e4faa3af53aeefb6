/*
 * Drives one blocking TCP connection made with POSIX calls. connectTo binds the chosen local
 * address and connects once, and send loops until every byte is written. read calls fill until a
 * whole head and its Content-Length body are in `pending`. Bytes past one response stay in
 * `pending` for the next read, so back-to-back responses are split correctly. close drops both the
 * socket and those bytes.
 */
#include "rangeclient.h"

#include <QElapsedTimer>
#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool toAddress(const QString &ip, int port, sockaddr_in &address)
{
    address = {};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose the local port.
    address.sin_port = htons(quint16(port));
    // Anything but a dotted IPv4 address fails here, before a socket is made.
    return inet_pton(AF_INET, ip.toLatin1().constData(), &address.sin_addr) == 1;
}

qint64 contentLength(const QByteArray &head)
{
    for (const QByteArray &line : head.split('\n')) {
        if (line.toLower().startsWith("content-length:"))
            return line.mid(15).trimmed().toLongLong();
    }
    // With no Content-Length header, the body is taken as empty.
    return 0;
}

} // namespace

RangeClient::~RangeClient()
{
    close();
}

// One attempt: a server that is not listening yet is a fault to see.
bool RangeClient::connectTo(const QString &serverIp, int port, const QString &localIp)
{
    sockaddr_in local, remote;
    if (!toAddress(localIp, 0, local) || !toAddress(serverIp, port, remote))
        return false;
    // A new connection first drops the old one and its unread bytes.
    close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receive buffer is set before bind and connect, so it holds from the first byte.
    if (fd >= 0 && receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0
        && ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0)
        return true;
    close();
    return false;
}

bool RangeClient::send(const QByteArray &bytes)
{
    qint64 sent = 0;
    while (fd >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of SIGPIPE.
        const ssize_t count = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        sent += count;
    }
    return fd >= 0;
}

// Reads what has arrived into `pending`; false at the end of the stream,
// on an error or when nothing comes in time.
bool RangeClient::fill()
{
    pollfd wait = {fd, POLLIN, 0};
    // Each call waits at most timeoutMs for readable data.
    if (fd < 0 || ::poll(&wait, 1, timeoutMs) != 1)
        return false;
    char buffer[65536];
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0)
        return false;
    pending.append(buffer, int(count));
    return true;
}

bool RangeClient::read(Response &response)
{
    int headEnd;
    while ((headEnd = pending.indexOf("\r\n\r\n")) < 0) {
        if (!fill())
            return false;
    }
    response.head = pending.left(headEnd);
    const qint64 length = contentLength(response.head);
    // Removes the head and its empty line (the four bytes CRLFCRLF).
    pending.remove(0, headEnd + 4);
    while (pending.size() < length) {
        if (!fill())
            return false;
    }
    // If 150 bytes follow the head and Content-Length is 100, the body takes 100 and 50 stay for
    // the next response.
    response.body = pending.left(int(length));
    pending.remove(0, int(length));
    return true;
}

bool RangeClient::fetch(const QString &path, qint64 first, qint64 last, Response &response)
{
    // HTTP byte ranges include both ends: first 0 and last 99 ask for 100 bytes.
    return send("GET " + path.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes="
                + QByteArray::number(first) + '-' + QByteArray::number(last) + "\r\n\r\n")
        && read(response);
}

bool RangeClient::waitClosed()
{
    QElapsedTimer clock;
    clock.start();
    // Bytes that still arrive are read and thrown away until the stream ends. A poll that starts
    // just before the time is up may wait a whole timeoutMs more.
    while (clock.elapsed() < timeoutMs) {
        pollfd wait = {fd, POLLIN, 0};
        if (fd < 0 || ::poll(&wait, 1, timeoutMs) != 1)
            return false;
        char buffer[4096];
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        // A reset counts as closed, as much as an orderly end of stream.
        if (count == 0 || (count < 0 && errno == ECONNRESET))
            return true;
        if (count < 0)
            return false;
    }
    return false;
}

void RangeClient::reset()
{
    // Linger with a zero time makes the following close send a reset.
    const linger hard = {1, 0};
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void RangeClient::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    pending.clear();
}
