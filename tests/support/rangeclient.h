#pragma once

#include <QByteArray>
#include <QString>

// A blocking HTTP client on one raw TCP connection, for tests and benches
// that must control every byte sent and see every byte received. Every
// wait is bounded by `timeoutMs`.
class RangeClient
{
public:
    struct Response
    {
        QByteArray head;  // up to and without the empty line
        QByteArray body;  // exactly Content-Length bytes
    };

    explicit RangeClient(int timeoutMs = 5000) : timeoutMs(timeoutMs) {}
    ~RangeClient();
    RangeClient(const RangeClient &) = delete;
    RangeClient &operator=(const RangeClient &) = delete;

    // Connects from `localIp` (any port) to serverIp:port, once.
    // A receive buffer of `bytes` for the next connections (0: the system's).
    void setReceiveBuffer(int bytes) { receiveBuffer = bytes; }
    bool connectTo(const QString &serverIp, int port, const QString &localIp = QStringLiteral("127.0.0.1"));
    bool send(const QByteArray &bytes);
    // Reads one response; false when the connection ends or times out first.
    bool read(Response &response);
    // "GET" of bytes first..last on this connection, then its response.
    bool fetch(const QString &path, qint64 first, qint64 last, Response &response);
    // True when the peer closes (or resets) the connection within the time.
    bool waitClosed();
    // Drops the connection with a reset instead of an orderly close.
    void reset();
    void close();

private:
    bool fill();

    int timeoutMs;
    int receiveBuffer = 0;
    int fd = -1;
    QByteArray pending;
};
