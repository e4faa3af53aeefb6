#pragma once

#include "downloadrequest.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

// How long the download server waits for a device.
struct ServerTimeouts
{
    // A connection that neither sends a request nor takes bytes.
    std::chrono::milliseconds idle{30000};
    // A response that cannot go out any further.
    std::chrono::milliseconds send{30000};
    // The device has fetched no range.
    std::chrono::milliseconds fetch{600000};
};

// The firmware download server: a minimal HTTP/1.1 responder that hands the
// working copy `morva.bin` to the device being flashed, one byte range per
// request, and takes the device's result POST. One thread waits in poll()
// on the listening socket, the device's connection and a wake-up for
// stop(), so that no wait is ever without end. Every event reaches the
// interface thread as one text on `ota_state_Thread`:
//   "get\n\n<progress>", "post\n\n<code>", "ERR\n\n0", and
//   "timeout\n\n0" when the device fetched nothing for `fetch` and the
//   server gave up on it.
// The server ends once every device has its result or time-out, and on
// stop(); it closes its sockets as it ends, so its port is free at once.
class SeverThreadForQT : public QThread
{
    Q_OBJECT

public:
    // Ports tried for the server, in order.
    static constexpr int serverPorts[] = {776, 1080, 8888, 6666, 9999};

    using Timeouts = ServerTimeouts;

    // Binds server_ip on the first port of `serverPorts` that this process
    // may take there and listens on it at once, so that a device told to
    // fetch can connect straight away; takes the length of `morva.bin`.
    // Only `peer_ip`, the device being flashed, is served: a connection
    // from any other address is closed unread. Gives nothing, and the
    // reason in `why`, when the server cannot be set up.
    static std::unique_ptr<SeverThreadForQT> create(const QString &server_ip, const QString &peer_ip, QString *why,
                                                    const Timeouts &timeouts = Timeouts());
    // The same for a batch of devices, one server for all; each is served
    // only from its own address, and only once arm() has named it.
    static std::unique_ptr<SeverThreadForQT> create(const QString &server_ip, const QStringList &peer_ips,
                                                    QString *why, const Timeouts &timeouts = Timeouts());
    ~SeverThreadForQT() override;

    int port() const { return boundPort; }
    // From any thread: serves `peer_ip` from now on; its fetch clock starts.
    void arm(const QString &peer_ip);
    // Ends the server from any thread: before it is started, it will not
    // serve; once running, it closes everything and its thread ends.
    void stop();

signals:
    void ota_state_Thread(const QString &text);
    // Each message again, with the device it is about; `whole` is true
    // when the latest range served to it ended at the file's last byte.
    void peer_state(const QString &peer_ip, const QString &text, bool whole);

protected:
    void run() override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Outcome { Continue, Failed, Finished };

    // One device the server may serve, with everything it is served by.
    struct Peer
    {
        QHostAddress address;
        QString ip;
        bool armed = false;
        int connfd = -1;
        // True when the latest range served ended at the file's last byte;
        // no value before the first range. Outlives the connections.
        std::optional<bool> send_over_flg;
        // The response going out on `connfd`, and the message once it is out.
        QByteArray outgoing;
        qint64 outgoingSent = 0;
        QString afterSending;
        // When the connection last moved a byte either way, and when the
        // device last asked for a range.
        Clock::time_point lastActivity;
        Clock::time_point lastFetch;
        bool done = false;  // its result is in
        QString result;     // final message not yet told
    };

    SeverThreadForQT(int sockfd, int wakefd, int port, const QStringList &peer_ips, qint64 bin_len,
                     const Timeouts &timeouts);

    static int check_port(int fd, quint32 address, int *lastError);
    static std::optional<qint64> count_bin_len();
    bool allDone() const;
    int pollTimeoutMs(Clock::time_point now) const;
    void expire(Peer &peer, Clock::time_point now);
    void acceptConnections();
    void serve(Peer &peer, short events);
    void readRequest(Peer &peer);
    void sendPending(Peer &peer);
    Outcome handle(Peer &peer, const QByteArray &text);
    void failConnection(Peer &peer);
    static void closeConnection(Peer &peer);
    void closeAll();
    void tellResult(Peer &peer);
    void tell(const Peer &peer, const QString &text);
    void takeArms();

    bool do_GET(Peer &peer, const QByteArray &text);
    void ckeck_finsh(Peer &peer, qint64 end);
    Outcome do_POST(Peer &peer, const QByteArray &text);

    int sockfd = -1;
    int wakefd = -1;
    const int boundPort;
    const qint64 bin_len;
    const Timeouts timeouts;
    std::vector<Peer> peers;
    // Set by other threads, then the server is woken to read them.
    std::unique_ptr<std::atomic<bool>[]> armRequests;
    std::atomic<bool> stopping{false};
};
