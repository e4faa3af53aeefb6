#pragma once

#include "mdnsengine.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

// MdnsEngine over the Avahi daemon, IPv4 only. Avahi runs its callbacks on
// the threaded poll's thread with the poll lock held, and a resolve needs
// that thread, so listener calls are queued there and made one at a time
// on a dispatch thread of the engine's own. The engine outlives daemon
// restarts: a failed client is replaced and the browse starts again.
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

    AvahiEngine();
    ~AvahiEngine() override;
    AvahiEngine(const AvahiEngine &) = delete;
    AvahiEngine &operator=(const AvahiEngine &) = delete;

    void browse(const QString &type, MdnsBrowseListener *listener) override;
    std::optional<ServiceRecord> resolve(const QString &type, const QString &name) override;
    bool isAvailable() const override;

    // Splits "_norvexa._tcp.local." after its second label; nothing when
    // the text has fewer than two labels.
    static std::optional<ServiceType> splitType(const QString &type);

private:
    struct ListenerCall
    {
        bool added;
        QString name;
    };
    struct PendingResolve;

    static void onReconnectDue(AvahiTimeout *timer, void *engine);
    static void onStaleCheckDue(AvahiTimeout *timer, void *engine);
    static void onClientState(AvahiClient *client, AvahiClientState state, void *engine);
    static void onBrowse(AvahiServiceBrowser *browser, AvahiIfIndex interface,
                         AvahiProtocol protocol, AvahiBrowserEvent event, const char *name,
                         const char *type, const char *domain, AvahiLookupResultFlags flags,
                         void *engine);
    static void onResolved(AvahiServiceResolver *resolver, AvahiIfIndex interface,
                           AvahiProtocol protocol, AvahiResolverEvent event, const char *name,
                           const char *type, const char *domain, const char *hostName,
                           const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                           AvahiLookupResultFlags flags, void *request);
    static void complete(PendingResolve &request, std::optional<ServiceRecord> record);

    // From here to dropStale(): on the poll thread, or under the poll lock.
    void connect();
    void dropClient();
    void scheduleReconnect(unsigned delayMs);
    void startBrowser(AvahiClient *connected);
    void instanceSeen(AvahiIfIndex interface, const QString &name);
    void instanceGone(AvahiIfIndex interface, const QString &name);
    void dropStale();

    bool startResolve(PendingResolve &request, const QString &name);
    void finishResolve(PendingResolve &request);
    void failPendingResolves();

    void queueCall(bool added, const QString &name);
    void dispatchCalls();
    void stopDispatcher();

    AvahiThreadedPoll *poll = nullptr;
    AvahiTimeout *reconnectTimer = nullptr;
    AvahiTimeout *staleTimer = nullptr;
    AvahiClient *client = nullptr;
    AvahiServiceBrowser *browser = nullptr;
    std::atomic<bool> available{false};
    std::atomic<std::thread::id> pollThread{};

    // Written once by browse() under the poll lock, before any call is
    // queued; the queue's mutex carries them to the dispatch thread.
    QString browsedType;
    ServiceType browsedSplit;
    MdnsBrowseListener *listener = nullptr;

    // Guarded by the poll lock.
    std::map<QString, std::set<AvahiIfIndex>> seenOn;
    std::set<QString> stale;
    std::set<PendingResolve *> pending;
    bool stopping = false;

    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<ListenerCall> calls;
    bool stopDispatch = false;
    std::thread dispatcher;
};
