#pragma once

#include "announcementreader.h"
#include "followedinstance.h"
#include "listenerdispatch.h"
#include "ownerlabels.h"
#include "unicastprobe.h"

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

// Follows browsed instances without any object in the daemon: each is
// resolved once, and then its device's announcements to the link keep it
// up to date (AnnouncementListener). Avahi cannot tell a device that
// vanished without a goodbye from a quiet one, so quiet devices are asked
// directly (UnicastProbe), and reported removed once they stop answering
// (LivenessCheck); their return brings them back. A probe's answer carries
// the current TXT as well, so a device is kept up to date even when an
// announcement is lost.
//
// Anyone on the link can make up instances by the thousand, so the
// follower keeps a bounded number; the ones it followed first stay while
// they live. A further one waits (at most maxWaiting do) until a place is
// free: a place frees when an instance goes, and a new one takes the place
// of one that was given up, or that has had no complete record for a
// while.
//
// A process that starts from nothing would wait for a resolve per device,
// each a round trip to the daemon. So the follower asks the link once, at
// the start, for every instance of its type (AnnouncementListener::ask):
// for a short while it takes in the instances that the answers name, and
// one whose records (SRV, TXT, A) come along is complete at once. The
// daemon resolves only those whose records did not come.
//
// The announcements are read on a thread of their own (AnnouncementReader).
// What it hears must never wait for the poll thread: starting a resolve
// waits for a round trip to the daemon, which a flood can slow to seconds.
// So the follower's state has a lock of its own (stateLock), which nobody
// holds while calling the daemon. Everything but latest(),
// stopReading() and the reader's thread runs on the poll thread or under
// the poll lock.
class InstanceFollower
{
public:
    static constexpr size_t maxFollowed = 1024;
    static constexpr size_t maxWaiting = 4096;
    // How long an instance may go without a complete record before it
    // gives its place to one waiting: a few resolves.
    static constexpr qint64 incompleteLimitMs = 15000;
    // How long after the question the instances that answers name are
    // taken in: responders answer within a fraction of a second (RFC 6762
    // §6), and anyone can make up answers, so no longer.
    static constexpr qint64 askWindowMs = 2000;
    // How long an instance named by an answer may wait for its own
    // records before the daemon resolves it.
    static constexpr qint64 heardResolveDelayMs = 1000;
    // How long after the daemon's browse starts the question is asked
    // again: once the daemon's first query has gone out (it defers it by
    // up to 100 ms).
    static constexpr unsigned askAfterBrowseMs = 200;

    // Follows at most `most` instances.
    InstanceFollower(AvahiThreadedPoll *poll, ListenerDispatch &dispatch, size_t most = maxFollowed);
    InstanceFollower(const InstanceFollower &) = delete;
    InstanceFollower &operator=(const InstanceFollower &) = delete;

    // False when its timer or probe socket could not be set up.
    bool isReady() const { return probeTimer && askTimer && probeWatch; }

    // The type that held records carry, set before the first follow();
    // asks the link for its instances.
    void setType(const QString &type);
    // The client that resolves; none while the daemon is out of reach.
    void setClient(AvahiClient *connected) { client = connected; }
    // The daemon's browse has started. Its query names what the daemon
    // knows already, and a responder then drops the answers still due to
    // our question, which came from the same address: so the question is
    // asked again once that query is out.
    void browseStarted();

    void follow(const QString &name);
    // Also forgets it while it waits.
    void unfollow(const QString &name);
    void unfollowAll();
    // Ends the reading of announcements; without the poll lock, before the
    // poll stops.
    void stopReading();

    // The complete record held for an instance. Any thread.
    std::optional<ServiceRecord> latest(const QString &name);

private:
    static void onFollowResolved(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiResolverEvent event, const char *name, const char *type,
                                 const char *domain, const char *hostName, const AvahiAddress *address,
                                 uint16_t port, AvahiStringList *txt, AvahiLookupResultFlags flags,
                                 void *followed);
    static void onProbeTick(AvahiTimeout *timer, void *follower);
    static void onAskDue(AvahiTimeout *timer, void *follower);
    static void onProbeAnswer(AvahiWatch *watch, int fd, AvahiWatchEvent event, void *follower);

    // Follows it now, or has it wait for a place. `heard`: an answer to
    // our question named it, on the reader's thread; its records may come
    // with the answer, so the daemon resolves it only when they do not.
    // The reader's thread never drops an instance to make room: the poll
    // thread may be starting its resolve without the lock.
    void admit(const QString &name, bool heard);
    // `waited`: it had to wait for its place.
    void startFollowing(const QString &name, bool waited, bool resolveNow = true);
    // Stops following; its resolver is freed by freeDropped().
    void drop(const QString &name);
    // Frees, without stateLock, the resolvers of the instances dropped.
    void freeDropped();
    FollowedInstance *nextToResolve();
    bool makeRoom();
    void enqueue(std::deque<QString> &queue, const QString &name);
    void followWaiting();
    void dropHostKey(FollowedInstance &instance);
    void queueFollowResolve(FollowedInstance &instance);
    void startFollowResolves();
    void followResolved(FollowedInstance &instance, const char *hostName, const AvahiAddress *address,
                        uint16_t port, AvahiStringList *txt);
    void publishHeld(FollowedInstance &instance);
    void signOfLife(FollowedInstance &instance);
    void probeDue();
    int probeIfDue(FollowedInstance &instance, qint64 now);
    void takeAnswers();
    void takeAnnouncements(const std::vector<AnnouncementListener::Record> &records);
    void takeAnswerFor(const QByteArray &instanceName);
    // Asks the link for the browsed type's instances, and takes them in
    // for a while.
    void ask();
    void closeAskWindow(qint64 now);
    void takeSrv(FollowedInstance &instance, quint16 port, const QByteArray &hostKey);
    void setHost(FollowedInstance &instance, const QByteArray &hostKey);
    void takeTxt(FollowedInstance &instance, const QByteArray &rdata, qint64 askedMs);
    void takeAddresses(const QByteArray &host, const QVector<QByteArray> &addresses);

    AvahiThreadedPoll *poll;
    ListenerDispatch &dispatch;
    const size_t most;

    // Guards the members below it, but for the held records.
    std::mutex stateLock;
    AvahiClient *client = nullptr;
    QString browsedType;
    // The browsed type in AnnouncementListener::key form and taken apart
    // as Avahi names instances.
    QByteArray typeKey;
    QByteArray typeLabels;
    QByteArray typeDomain;
    // Until when answers that name instances are taken in; -1 once not.
    qint64 askOpenUntilMs = -1;
    AvahiTimeout *probeTimer = nullptr;
    AvahiTimeout *askTimer = nullptr;
    AvahiWatch *probeWatch = nullptr;

    std::map<QString, std::unique_ptr<FollowedInstance>> followed;
    // Instances to follow once there is room, oldest first: new ones, and
    // ones that had to give their place; with the names of both.
    std::deque<QString> waiting;
    std::deque<QString> parked;
    std::set<QString> waitingNames;
    // Where the next round of probes starts, among the instances still
    // listed and among those given up.
    std::array<QString, 2> roundFrom;
    // Followed instances by their name and by their host's name, each as
    // AnnouncementListener::key gives it.
    std::map<QByteArray, FollowedInstance *> byKey;
    std::multimap<QByteArray, FollowedInstance *> byHost;
    // Instances waiting for a resolve; a few run at a time, so that a large
    // fleet does not meet the daemon's limit of objects per client.
    std::deque<QString> resolveQueue;
    int followResolvesRunning = 0;
    std::vector<AvahiServiceResolver *> dropped;
    UnicastProbe probe;
    // The first labels of the followed instances' names and hosts' names.
    OwnerLabels wanted;
    std::unique_ptr<AnnouncementReader> reader;

    // The complete records of followed instances, read by latest().
    std::mutex heldLock;
    std::map<QString, ServiceRecord> held;
};
