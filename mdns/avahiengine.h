#pragma once

#include "announcementlistener.h"
#include "livenesscheck.h"
#include "mdnsengine.h"
#include "unicastprobe.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <thread>

// MdnsEngine over the Avahi daemon, IPv4 only. Avahi runs its callbacks on
// the threaded poll's thread with the poll lock held, and a resolve needs
// that thread, so listener calls are queued there and made one at a time
// on a dispatch thread of the engine's own. The engine outlives daemon
// restarts: a failed client is replaced and the browse starts again.
//
// Every browsed instance is resolved once, and then followed without any
// object in the daemon: its device announces each new TXT record or
// address to the link, and the engine hears that itself
// (AnnouncementListener). Avahi cannot tell a device that vanished without
// a goodbye from a quiet one, so the engine also asks each device itself
// (UnicastProbe) when it has been quiet for a while, and reports it
// removed once it stops answering (LivenessCheck); its return brings it
// back. A probe's answer carries the current TXT as well, so a device is
// kept up to date even when an announcement is lost.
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
    std::optional<ServiceRecord> latest(const QString &name) override;
    bool isAvailable() const override;

    // Splits "_norvexa._tcp.local." after its second label; nothing when
    // the text has fewer than two labels.
    static std::optional<ServiceType> splitType(const QString &type);

private:
    enum class CallKind { Added, Removed, Changed };
    struct ListenerCall
    {
        CallKind kind;
        QString name;
    };
    struct PendingResolve;
    struct Followed;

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
    static void onFollowResolved(AvahiServiceResolver *resolver, AvahiIfIndex interface,
                                 AvahiProtocol protocol, AvahiResolverEvent event,
                                 const char *name, const char *type, const char *domain,
                                 const char *hostName, const AvahiAddress *address,
                                 uint16_t port, AvahiStringList *txt,
                                 AvahiLookupResultFlags flags, void *followed);
    static void onAnnouncement(AvahiWatch *watch, int fd, AvahiWatchEvent event, void *engine);
    static void onProbeTick(AvahiTimeout *timer, void *engine);
    static void onProbeAnswer(AvahiWatch *watch, int fd, AvahiWatchEvent event, void *engine);

    // From here to dropStale(): on the poll thread, or under the poll lock.
    void connect();
    void dropClient();
    void scheduleReconnect(unsigned delayMs);
    void startBrowser(AvahiClient *connected);
    void instanceSeen(AvahiIfIndex interface, const QString &name);
    void instanceGone(AvahiIfIndex interface, const QString &name);
    void dropStale();

    void follow(const QString &name);
    void unfollow(const QString &name);
    void unfollowAll();
    void dropHostKey(Followed &instance);
    void queueFollowResolve(Followed &instance);
    void startFollowResolves();
    void followResolved(Followed &instance, const char *hostName, const AvahiAddress *address,
                        uint16_t port, AvahiStringList *txt);
    void publishHeld(Followed &instance);
    void signOfLife(Followed &instance);
    void probeDue();
    void takeAnswers();
    void takeAnnouncements();
    void takeTxt(Followed &instance, const QByteArray &rdata, qint64 askedMs);
    void takeAddresses(const QByteArray &host, const QVector<QByteArray> &addresses);

    bool startResolve(PendingResolve &request, const QString &name);
    void finishResolve(PendingResolve &request);
    void failPendingResolves();

    void queueCall(CallKind kind, const QString &name);
    void dispatchCalls();
    void stopDispatcher();

    AvahiThreadedPoll *poll = nullptr;
    AvahiTimeout *reconnectTimer = nullptr;
    AvahiTimeout *staleTimer = nullptr;
    AvahiTimeout *probeTimer = nullptr;
    AvahiWatch *probeWatch = nullptr;
    AvahiWatch *announcementWatch = nullptr;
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
    std::map<QString, std::unique_ptr<Followed>> followed;
    // Where the next round of probes starts.
    QString probeRoundFrom;
    // Followed instances by their name and by their host's name, each as
    // AnnouncementListener::key gives it.
    std::map<QByteArray, Followed *> byKey;
    std::multimap<QByteArray, Followed *> byHost;
    // Instances waiting for a resolve; a few run at a time, so that a large
    // fleet does not meet the daemon's limit of objects per client.
    std::deque<QString> resolveQueue;
    int followResolvesRunning = 0;
    UnicastProbe probe;
    AnnouncementListener announcements;

    // The complete records of followed instances, read by latest().
    std::mutex heldLock;
    std::map<QString, ServiceRecord> held;

    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<ListenerCall> calls;
    bool stopDispatch = false;
    std::thread dispatcher;
};
