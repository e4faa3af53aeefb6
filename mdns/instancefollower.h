#pragma once

#include "announcementlistener.h"
#include "followedinstance.h"
#include "listenerdispatch.h"
#include "unicastprobe.h"

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

// Follows browsed instances without any object in the daemon: each is
// resolved once, and then its device's announcements to the link keep it
// up to date (AnnouncementListener). Avahi cannot tell a device that
// vanished without a goodbye from a quiet one, so quiet devices are asked
// directly (UnicastProbe), and reported removed once they stop answering
// (LivenessCheck); their return brings them back. A probe's answer carries
// the current TXT as well, so a device is kept up to date even when an
// announcement is lost.
//
// Everything but latest() runs on the poll thread or under the poll lock.
class InstanceFollower
{
public:
    InstanceFollower(AvahiThreadedPoll *poll, ListenerDispatch &dispatch);
    InstanceFollower(const InstanceFollower &) = delete;
    InstanceFollower &operator=(const InstanceFollower &) = delete;

    // False when its timer or probe socket could not be set up.
    bool isReady() const { return probeTimer && probeWatch; }

    // The type that held records carry; set before the first follow().
    void setType(const QString &type) { browsedType = type; }
    // The client that resolves; none while the daemon is out of reach.
    void setClient(AvahiClient *connected) { client = connected; }

    void follow(const QString &name);
    void unfollow(const QString &name);
    void unfollowAll();

    // The complete record held for an instance. Any thread.
    std::optional<ServiceRecord> latest(const QString &name);

private:
    static void onFollowResolved(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiResolverEvent event, const char *name, const char *type,
                                 const char *domain, const char *hostName, const AvahiAddress *address,
                                 uint16_t port, AvahiStringList *txt, AvahiLookupResultFlags flags,
                                 void *followed);
    static void onAnnouncement(AvahiWatch *watch, int fd, AvahiWatchEvent event, void *follower);
    static void onProbeTick(AvahiTimeout *timer, void *follower);
    static void onProbeAnswer(AvahiWatch *watch, int fd, AvahiWatchEvent event, void *follower);

    void dropHostKey(FollowedInstance &instance);
    void queueFollowResolve(FollowedInstance &instance);
    void startFollowResolves();
    void followResolved(FollowedInstance &instance, const char *hostName, const AvahiAddress *address,
                        uint16_t port, AvahiStringList *txt);
    void publishHeld(FollowedInstance &instance);
    void signOfLife(FollowedInstance &instance);
    void probeDue();
    void takeAnswers();
    void takeAnnouncements();
    void takeTxt(FollowedInstance &instance, const QByteArray &rdata, qint64 askedMs);
    void takeAddresses(const QByteArray &host, const QVector<QByteArray> &addresses);

    AvahiThreadedPoll *poll;
    ListenerDispatch &dispatch;
    AvahiClient *client = nullptr;
    QString browsedType;
    AvahiTimeout *probeTimer = nullptr;
    AvahiWatch *probeWatch = nullptr;
    AvahiWatch *announcementWatch = nullptr;

    std::map<QString, std::unique_ptr<FollowedInstance>> followed;
    std::unordered_map<quint16, FollowedInstance *> byProbeId;
    quint16 nextProbeId = 0;
    // Where the next round of probes starts.
    QString probeRoundFrom;
    // Followed instances by their name and by their host's name, each as
    // AnnouncementListener::key gives it.
    std::map<QByteArray, FollowedInstance *> byKey;
    std::multimap<QByteArray, FollowedInstance *> byHost;
    // Instances waiting for a resolve; a few run at a time, so that a large
    // fleet does not meet the daemon's limit of objects per client.
    std::deque<QString> resolveQueue;
    int followResolvesRunning = 0;
    UnicastProbe probe;
    AnnouncementListener announcements;

    // The complete records of followed instances, read by latest().
    std::mutex heldLock;
    std::map<QString, ServiceRecord> held;
};
