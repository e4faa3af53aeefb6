#include "instancefollower.h"

#include "avahiengine.h"

#include <avahi-common/timeval.h>

#include <algorithm>
#include <utility>

using namespace AvahiRecords;

namespace {
// How often the follower looks which device is due for a probe, and how
// many it probes at most each time: the answers to a larger round could
// overflow the socket's buffer while the poll thread is busy, and a fleet
// that came up at once would stay in step.
constexpr unsigned probeTickMs = 100;
constexpr int probesPerTick = 50;
// Resolves of followed instances that run at once.
constexpr int followResolvesAtOnce = 64;
// Starting a resolve waits for a round trip to the daemon, which a flood
// can slow to seconds; the poll thread starts them only for so long each
// probe round, so that probing and the browse are not held up for long.
constexpr qint64 resolveStartBudgetMs = 10;
// Waiting instances let in per probe round, so that a crowd of them does
// not hold up the poll thread.
constexpr int admittedPerRound = 64;
// A device given up is resolved again now and then, in case its address
// moved while the announcement of that went unheard.
constexpr qint64 goneResolveMs = 30000;
} // namespace

InstanceFollower::InstanceFollower(AvahiThreadedPoll *poll, ListenerDispatch &dispatch, size_t most)
    : poll(poll), dispatch(dispatch), most(most)
{
    const AvahiPoll *api = avahi_threaded_poll_get(poll);
    struct timeval now;
    avahi_elapse_time(&now, 0, 0);
    probeTimer = api->timeout_new(api, &now, &InstanceFollower::onProbeTick, this);
    askTimer = api->timeout_new(api, nullptr, &InstanceFollower::onAskDue, this);
    if (probe.socket() >= 0)
        probeWatch = api->watch_new(api, probe.socket(), AVAHI_WATCH_IN, &InstanceFollower::onProbeAnswer, this);
    reader = std::make_unique<AnnouncementReader>(wanted, [this](std::vector<AnnouncementListener::Record> &&records) {
        std::lock_guard<std::mutex> guard(stateLock);
        takeAnnouncements(records);
    });
}

void InstanceFollower::setType(const QString &type)
{
    const std::optional<QByteArray> key = AnnouncementListener::key(type);
    const std::optional<AvahiEngine::ServiceType> split = AvahiEngine::splitType(type);
    std::lock_guard<std::mutex> guard(stateLock);
    browsedType = type;
    if (!key || !split)
        return;
    typeKey = *key;
    typeLabels = split->type;
    typeDomain = split->domain;
    ask();
}

void InstanceFollower::browseStarted()
{
    setTimer(poll, askTimer, askAfterBrowseMs);
}

void InstanceFollower::onAskDue(AvahiTimeout *timer, void *follower)
{
    auto *self = static_cast<InstanceFollower *>(follower);
    stopTimer(self->poll, timer);
    std::lock_guard<std::mutex> guard(self->stateLock);
    self->ask();
}

void InstanceFollower::ask()
{
    if (typeKey.isEmpty())
        return;
    if (askOpenUntilMs < 0)
        wanted.add(typeKey);
    askOpenUntilMs = nowMs() + askWindowMs;
    reader->ask(AnnouncementListener::question(browsedType, AnnouncementListener::typePtr));
}

void InstanceFollower::closeAskWindow(qint64 now)
{
    if (askOpenUntilMs < 0 || now < askOpenUntilMs)
        return;
    askOpenUntilMs = -1;
    wanted.remove(typeKey);
}

void InstanceFollower::stopReading()
{
    reader->stop();
}

std::optional<ServiceRecord> InstanceFollower::latest(const QString &name)
{
    std::lock_guard<std::mutex> guard(heldLock);
    const auto found = held.find(name);
    if (found == held.end())
        return std::nullopt;
    return found->second;
}

void InstanceFollower::onFollowResolved(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol,
                                        AvahiResolverEvent event, const char *, const char *, const char *,
                                        const char *hostName, const AvahiAddress *address, uint16_t port,
                                        AvahiStringList *txt, AvahiLookupResultFlags, void *followed)
{
    auto &instance = *static_cast<FollowedInstance *>(followed);
    InstanceFollower &self = instance.follower;
    AvahiServiceResolver *done = nullptr;
    {
        std::lock_guard<std::mutex> guard(self.stateLock);
        done = std::exchange(instance.resolver, nullptr);
        --self.followResolvesRunning;
        // A failure is Avahi's time-out; the instance is tried again later.
        if (event == AVAHI_RESOLVER_FOUND && !ipv4Bytes(address).isEmpty())
            self.followResolved(instance, hostName, address, port, txt);
    }
    avahi_service_resolver_free(done);
}

void InstanceFollower::onProbeTick(AvahiTimeout *timer, void *follower)
{
    auto *self = static_cast<InstanceFollower *>(follower);
    {
        std::lock_guard<std::mutex> guard(self->stateLock);
        self->probeDue();
    }
    self->freeDropped();
    self->startFollowResolves();
    setTimer(self->poll, timer, probeTickMs);
}

void InstanceFollower::onProbeAnswer(AvahiWatch *, int, AvahiWatchEvent, void *follower)
{
    auto *self = static_cast<InstanceFollower *>(follower);
    std::lock_guard<std::mutex> guard(self->stateLock);
    self->takeAnswers();
}

void InstanceFollower::follow(const QString &name)
{
    {
        std::lock_guard<std::mutex> guard(stateLock);
        admit(name, false);
    }
    freeDropped();
}

void InstanceFollower::admit(const QString &name, bool heard)
{
    if (!AnnouncementListener::key(name) || !splitInstance(name))
        return;
    if (followed.count(name) || waitingNames.count(name))
        return;
    if (followed.size() < most || (!heard && makeRoom()))
        startFollowing(name, false, !heard);
    else
        enqueue(waiting, name);
}

void InstanceFollower::enqueue(std::deque<QString> &queue, const QString &name)
{
    if (queue.size() >= maxWaiting)
        return;
    queue.push_back(name);
    waitingNames.insert(name);
}

void InstanceFollower::startFollowing(const QString &name, bool waited, bool resolveNow)
{
    const QByteArray key = *AnnouncementListener::key(name);
    auto instance = std::make_unique<FollowedInstance>(*this, name, key);
    instance->mustBeHeard = waited;
    byKey[instance->key] = instance.get();
    wanted.add(instance->key);
    if (resolveNow)
        queueFollowResolve(*instance);
    else
        // As if resolved a moment ago: the retry comes when nothing came.
        instance->lastResolveMs = nowMs() - FollowedInstance::resolveRetryMs + heardResolveDelayMs;
    followed[name] = std::move(instance);
}

// Gives the place of an instance that was given up (its removal has been
// reported), or else of one that has had no complete record for a while,
// to a new one. The instance so dropped is parked: it comes back only when
// a place is free, so that two cannot keep taking each other's place.
bool InstanceFollower::makeRoom()
{
    const qint64 now = nowMs();
    FollowedInstance *leaving = nullptr;
    for (const auto &entry : followed) {
        FollowedInstance &instance = *entry.second;
        if (instance.liveness.isGone()) {
            leaving = &instance;
            break;
        }
        if (!leaving && !instance.listed && now - instance.followedSinceMs >= incompleteLimitMs)
            leaving = &instance;
    }
    if (!leaving)
        return false;
    const QString name = leaving->name;
    drop(name);
    enqueue(parked, name);
    return true;
}

// A few a round: new ones first, then parked ones while places are free.
void InstanceFollower::followWaiting()
{
    for (int let = 0; let < admittedPerRound; ++let) {
        std::deque<QString> *queue = nullptr;
        if (!waiting.empty() && (followed.size() < most || makeRoom()))
            queue = &waiting;
        else if (!parked.empty() && followed.size() < most)
            queue = &parked;
        if (!queue)
            return;
        const QString name = queue->front();
        queue->pop_front();
        waitingNames.erase(name);
        startFollowing(name, true);
    }
}

void InstanceFollower::unfollow(const QString &name)
{
    {
        std::lock_guard<std::mutex> guard(stateLock);
        drop(name);
    }
    freeDropped();
}

void InstanceFollower::drop(const QString &name)
{
    if (waitingNames.erase(name)) {
        for (std::deque<QString> *queue : {&waiting, &parked}) {
            const auto found = std::find(queue->begin(), queue->end(), name);
            if (found != queue->end())
                queue->erase(found);
        }
    }
    const auto found = followed.find(name);
    if (found == followed.end())
        return;
    FollowedInstance &instance = *found->second;
    if (instance.resolver) {
        dropped.push_back(instance.resolver);
        --followResolvesRunning;
    }
    byKey.erase(instance.key);
    wanted.remove(instance.key);
    dropHostKey(instance);
    followed.erase(found);
    std::lock_guard<std::mutex> guard(heldLock);
    held.erase(name);
}

void InstanceFollower::unfollowAll()
{
    {
        std::lock_guard<std::mutex> guard(stateLock);
        waiting.clear();
        parked.clear();
        waitingNames.clear();
        while (!followed.empty())
            drop(followed.begin()->first);
        resolveQueue.clear();
    }
    freeDropped();
}

void InstanceFollower::freeDropped()
{
    std::vector<AvahiServiceResolver *> freeing;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        freeing.swap(dropped);
    }
    for (AvahiServiceResolver *resolver : freeing)
        avahi_service_resolver_free(resolver);
}

void InstanceFollower::dropHostKey(FollowedInstance &instance)
{
    for (auto host = byHost.lower_bound(instance.hostKey);
         host != byHost.end() && host->first == instance.hostKey; ++host) {
        if (host->second == &instance) {
            byHost.erase(host);
            wanted.remove(instance.hostKey);
            break;
        }
    }
}

void InstanceFollower::queueFollowResolve(FollowedInstance &instance)
{
    if (instance.resolver || instance.resolveQueued)
        return;
    instance.resolveQueued = true;
    resolveQueue.push_back(instance.name);
}

// On the poll thread, without stateLock: only this thread drops
// instances, so the one being resolved stays while the daemon answers.
void InstanceFollower::startFollowResolves()
{
    const qint64 until = nowMs() + resolveStartBudgetMs;
    while (client && nowMs() < until) {
        FollowedInstance *instance = nextToResolve();
        if (!instance)
            return;
        const std::optional<InstanceName> parts = splitInstance(instance->name);
        AvahiServiceResolver *resolver = avahi_service_resolver_new(
                client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, parts->service, parts->type, parts->domain,
                AVAHI_PROTO_INET, AvahiLookupFlags(0), &InstanceFollower::onFollowResolved, instance);
        std::lock_guard<std::mutex> guard(stateLock);
        instance->resolver = resolver;
        if (resolver)
            ++followResolvesRunning;
    }
}

// The next instance to resolve, taken off the queue; none while enough
// resolves run.
FollowedInstance *InstanceFollower::nextToResolve()
{
    std::lock_guard<std::mutex> guard(stateLock);
    while (followResolvesRunning < followResolvesAtOnce && !resolveQueue.empty()) {
        const auto found = followed.find(resolveQueue.front());
        resolveQueue.pop_front();
        if (found == followed.end())
            continue;
        FollowedInstance &instance = *found->second;
        instance.resolveQueued = false;
        instance.lastResolveMs = nowMs();
        return &instance;
    }
    return nullptr;
}

// What Avahi holds may be older than what the device announced meanwhile.
void InstanceFollower::followResolved(FollowedInstance &instance, const char *hostName,
                                      const AvahiAddress *address, uint16_t port, AvahiStringList *txt)
{
    if (const std::optional<QByteArray> hostKey = AnnouncementListener::key(QString::fromUtf8(hostName)))
        setHost(instance, *hostKey);
    instance.address = ipv4Bytes(address);
    instance.port = port;
    if (instance.lastTxtMs < instance.lastResolveMs) {
        instance.txt = txtEntries(txt);
        instance.txtRdata.clear();
    }
    publishHeld(instance);
}

// Makes the instance's record, once it is complete, what latest() gives,
// and tells the listener of the instance, or of its change.
void InstanceFollower::publishHeld(FollowedInstance &instance)
{
    if (instance.address.size() < 4 || !instance.port || !instance.txt || instance.mustBeHeard)
        return;
    ServiceRecord record;
    record.type = browsedType;
    record.address = instance.address;
    record.port = *instance.port;
    record.txt = *instance.txt;
    {
        std::lock_guard<std::mutex> guard(heldLock);
        const auto found = held.find(instance.name);
        if (found != held.end() && found->second.sameFindingAs(record))
            return;
        held[instance.name] = std::move(record);
    }
    dispatch.queue(instance.listed ? ListenerDispatch::Kind::Changed : ListenerDispatch::Kind::Added,
                   instance.name);
    instance.listed = true;
}

void InstanceFollower::signOfLife(FollowedInstance &instance)
{
    if (instance.liveness.heard(nowMs()) && instance.listed)
        dispatch.queue(ListenerDispatch::Kind::Added, instance.name);
    if (instance.mustBeHeard) {
        instance.mustBeHeard = false;
        publishHeld(instance);
    }
}

// Goes round the instances, starting where the last call stopped, until
// all were looked at or the round's probes are sent. Probes only devices
// with an address; one without cannot be given up, and is resolved again
// instead. Devices still listed come first: the probes that look for the
// return of given-up ones (made-up ones among them, by the thousand) must
// not hold up the probes that keep live devices listed.
void InstanceFollower::probeDue()
{
    const qint64 now = nowMs();
    closeAskWindow(now);
    int sent = 0;
    for (const bool gone : {false, true}) {
        QString &from = roundFrom[gone];
        auto entry = followed.lower_bound(from);
        for (size_t looked = 0; looked < followed.size() && sent < probesPerTick; ++looked, ++entry) {
            if (entry == followed.end())
                entry = followed.begin();
            if (entry->second->liveness.isGone() == gone)
                sent += probeIfDue(*entry->second, now);
        }
        from = entry == followed.end() ? QString() : entry->first;
    }
    followWaiting();
}

// 1 when a probe went out.
int InstanceFollower::probeIfDue(FollowedInstance &instance, qint64 now)
{
    const qint64 sinceResolve = now - instance.lastResolveMs;
    if (instance.address.size() < 4) {
        if (sinceResolve >= FollowedInstance::resolveRetryMs)
            queueFollowResolve(instance);
        return 0;
    }
    if (instance.liveness.isGone() && sinceResolve >= goneResolveMs)
        queueFollowResolve(instance);
    switch (instance.liveness.next(now)) {
    case LivenessCheck::Step::Wait:
        break;
    case LivenessCheck::Step::Probe:
        instance.lastProbeMs = now;
        probe.send(instance.key, instance.probeQuery, instance.address);
        return 1;
    case LivenessCheck::Step::GiveUp:
        dispatch.queue(ListenerDispatch::Kind::Removed, instance.name);
        break;
    }
    return 0;
}

void InstanceFollower::takeAnswers()
{
    while (const std::optional<UnicastProbe::Answer> answer = probe.receive()) {
        const auto found = byKey.find(answer->key);
        if (found == byKey.end())
            continue;
        FollowedInstance &instance = *found->second;
        signOfLife(instance);
        if (instance.lastProbeMs > instance.lastTxtMs)
            takeTxt(instance, answer->txtRdata, instance.lastProbeMs);
    }
}

void InstanceFollower::takeAnnouncements(const std::vector<AnnouncementListener::Record> &records)
{
    // The instances first: their records may come before them.
    for (const AnnouncementListener::Record &record : records) {
        if (record.type == AnnouncementListener::typePtr && askOpenUntilMs >= 0 && record.owner == typeKey)
            takeAnswerFor(record.target);
    }
    std::map<QByteArray, QVector<QByteArray>> addresses;
    for (const AnnouncementListener::Record &record : records) {
        if (record.type == AnnouncementListener::typeA) {
            addresses[record.owner].append(record.rdata);
            continue;
        }
        const auto found = byKey.find(record.owner);
        if (found == byKey.end() || record.type == AnnouncementListener::typePtr)
            continue;
        FollowedInstance &instance = *found->second;
        signOfLife(instance);
        if (record.type == AnnouncementListener::typeSrv)
            takeSrv(instance, record.port, record.target);
        else
            takeTxt(instance, record.rdata, nowMs());
    }
    for (const auto &[host, heard] : addresses)
        takeAddresses(host, heard);
}

// An instance that an answer to our question names, under the browsed type
// (`instanceName` in wire form), is followed as the browse would: under
// the name that Avahi gives it.
void InstanceFollower::takeAnswerFor(const QByteArray &instanceName)
{
    const int length = instanceName.isEmpty() ? 0 : quint8(instanceName[0]);
    const QByteArray label = instanceName.mid(1, length);
    if (length == 0 || label.size() != length || label.contains('\0'))
        return;
    QByteArray parent = instanceName.mid(1 + length);
    for (char &c : parent)
        c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    if (parent != typeKey)
        return;
    const QString name = fullName(label.constData(), typeLabels.constData(), typeDomain.constData());
    if (!name.isEmpty())
        admit(name, true);
}

void InstanceFollower::takeSrv(FollowedInstance &instance, quint16 port, const QByteArray &hostKey)
{
    instance.port = port;
    setHost(instance, hostKey);
    publishHeld(instance);
}

void InstanceFollower::setHost(FollowedInstance &instance, const QByteArray &hostKey)
{
    if (hostKey == instance.hostKey)
        return;
    dropHostKey(instance);
    instance.hostKey = hostKey;
    byHost.emplace(instance.hostKey, &instance);
    wanted.add(instance.hostKey);
}

// `askedMs`: when the device was last asked, or heard, for this TXT.
void InstanceFollower::takeTxt(FollowedInstance &instance, const QByteArray &rdata, qint64 askedMs)
{
    if (rdata == instance.txtRdata) {
        instance.lastTxtMs = askedMs;
        return;
    }
    std::optional<TxtEntries> parsed = txtFromRdata(rdata.constData(), static_cast<size_t>(rdata.size()));
    if (!parsed)
        return;
    instance.txt = std::move(parsed);
    instance.txtRdata = rdata;
    instance.lastTxtMs = askedMs;
    publishHeld(instance);
}

// A host may have several addresses; the one held stays while the host
// still announces it.
void InstanceFollower::takeAddresses(const QByteArray &host, const QVector<QByteArray> &addresses)
{
    for (auto entry = byHost.lower_bound(host); entry != byHost.end() && entry->first == host; ++entry) {
        FollowedInstance &instance = *entry->second;
        if (addresses.contains(instance.address))
            continue;
        instance.address = addresses.first();
        publishHeld(instance);
    }
}
