#pragma once

#include <QHostAddress>
#include <QString>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// When a device's announcement of its relay state was on the wire: hears
// the mDNS group, but not the given sources (the hosts that send junk), so
// their flood neither reaches nor delays it. The kernel stamps each
// datagram as it arrives. A thread of its own.
class WireWatcher
{
public:
    // `interfaceAddress`: this host's address on the link to hear.
    WireWatcher(const QHostAddress &interfaceAddress, const std::vector<QHostAddress> &blocked);
    ~WireWatcher();
    WireWatcher(const WireWatcher &) = delete;
    WireWatcher &operator=(const WireWatcher &) = delete;

    bool isListening() const { return fd >= 0; }

    // The first arrival, at or after `fromNs` (realtimeNs()), of an
    // announcement of device `id` with the relay `on`.
    std::optional<qint64> firstHeard(const QString &id, bool on, qint64 fromNs) const;

    // CPU time the watcher's thread used, in ns.
    qint64 cpuNs() const;

    static qint64 realtimeNs();
    // Datagrams dropped for want of buffer space, summed over this
    // process's UDP sockets except the watcher's.
    quint64 dropsOfOtherSockets() const;

private:
    struct Heard
    {
        qint64 ns;
        bool on;
    };

    void run();
    void take(const char *data, int size, qint64 ns);

    int fd = -1;
    std::atomic<bool> stop{false};
    mutable std::mutex lock;
    std::map<QString, std::vector<Heard>> heard;
    std::thread reader;
};
