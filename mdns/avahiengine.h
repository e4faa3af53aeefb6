#pragma once

#include "instancefollower.h"
#include "listenerdispatch.h"
#include "mdnsengine.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

class ResolveRequest;

// MdnsEngine over the Avahi daemon, IPv4 only. This class keeps the
// connection to the daemon and the browse: it outlives daemon restarts (a
// failed client is replaced and the browse starts again). Listener calls
// are made by a ListenerDispatch; browsed instances are followed by an
// InstanceFollower, whose records resolve() and latest() give.
class AvahiEngine : public MdnsEngine
{
public:
    // A DNS-SD type taken apart as Avahi wants it ("_norvexa._tcp", "local").
    // An empty domain stands for Avahi's default domain.
    struct ServiceType
    {
        QByteArray type;
        QByteArray domain;
    };

    // Follows at most `mostFollowed` devices at a time.
    explicit AvahiEngine(size_t mostFollowed = InstanceFollower::maxFollowed);
    ~AvahiEngine() override;
    AvahiEngine(const AvahiEngine &) = delete;
    AvahiEngine &operator=(const AvahiEngine &) = delete;

    void browse(const QString &type, MdnsBrowseListener *listener) override;
    std::optional<ServiceRecord> resolve(const QString &type, const QString &name) override;
    std::optional<ServiceRecord> latest(const QString &name) override;
    bool isAvailable() const override;

    // Splits "_norvexa._tcp.local." after its second label; nothing when
    // the text has fewer than two labels.
    static std::optional<ServiceType> splitType(const QString &type);

private:
    static void onReconnectDue(AvahiTimeout *timer, void *engine);
    static void onStaleCheckDue(AvahiTimeout *timer, void *engine);
    static void onClientState(AvahiClient *client, AvahiClientState state, void *engine);
    static void onBrowse(AvahiServiceBrowser *browser, AvahiIfIndex interface,
                         AvahiProtocol protocol, AvahiBrowserEvent event, const char *name,
                         const char *type, const char *domain, AvahiLookupResultFlags flags,
                         void *engine);

    // On the poll thread, or under the poll lock.
    void connect();
    void dropClient();
    void scheduleReconnect(unsigned delayMs);
    void startBrowser(AvahiClient *connected);
    void instanceSeen(AvahiIfIndex interface, const QString &name);
    void instanceGone(AvahiIfIndex interface, const QString &name);
    void dropStale();

    bool startResolve(ResolveRequest &request, const QString &name);
    void finishResolve(ResolveRequest &request);
    void failPendingResolves();

    AvahiThreadedPoll *poll = nullptr;
    AvahiTimeout *reconnectTimer = nullptr;
    AvahiTimeout *staleTimer = nullptr;
    AvahiClient *client = nullptr;
    AvahiServiceBrowser *browser = nullptr;
    std::atomic<bool> available{false};
    std::atomic<std::thread::id> pollThread{};

    // Written once by browse() under the poll lock.
    QString browsedType;
    ServiceType browsedSplit;

    // Guarded by the poll lock.
    std::map<QString, std::set<AvahiIfIndex>> seenOn;
    std::set<QString> stale;
    std::set<ResolveRequest *> pending;
    bool stopping = false;

    ListenerDispatch dispatch;
    std::unique_ptr<InstanceFollower> follower;
};
