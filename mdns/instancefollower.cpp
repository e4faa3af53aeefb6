#include "instancefollower.h"

#include <avahi-common/timeval.h>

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
// A device given up is resolved again now and then, in case its address
// moved while the announcement of that went unheard.
constexpr qint64 goneResolveMs = 30000;
} // namespace

InstanceFollower::InstanceFollower(AvahiThreadedPoll *poll, ListenerDispatch &dispatch)
    : poll(poll), dispatch(dispatch)
{
    const AvahiPoll *api = avahi_threaded_poll_get(poll);
    struct timeval now;
    avahi_elapse_time(&now, 0, 0);
    probeTimer = api->timeout_new(api, &now, &InstanceFollower::onProbeTick, this);
    if (probe.socket() >= 0)
        probeWatch = api->watch_new(api, probe.socket(), AVAHI_WATCH_IN, &InstanceFollower::onProbeAnswer, this);
    // Without it, devices are kept up to date by the probes' answers alone.
    if (announcements.socket() >= 0)
        announcementWatch = api->watch_new(api, announcements.socket(), AVAHI_WATCH_IN,
                                           &InstanceFollower::onAnnouncement, this);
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
    avahi_service_resolver_free(instance.resolver);
    instance.resolver = nullptr;
    --self.followResolvesRunning;
    // A failure is Avahi's time-out; the instance is tried again later.
    if (event == AVAHI_RESOLVER_FOUND && !ipv4Bytes(address).isEmpty())
        self.followResolved(instance, hostName, address, port, txt);
    self.startFollowResolves();
}

void InstanceFollower::onAnnouncement(AvahiWatch *, int, AvahiWatchEvent, void *follower)
{
    static_cast<InstanceFollower *>(follower)->takeAnnouncements();
}

void InstanceFollower::onProbeTick(AvahiTimeout *timer, void *follower)
{
    auto *self = static_cast<InstanceFollower *>(follower);
    self->probeDue();
    setTimer(self->poll, timer, probeTickMs);
}

void InstanceFollower::onProbeAnswer(AvahiWatch *, int, AvahiWatchEvent, void *follower)
{
    static_cast<InstanceFollower *>(follower)->takeAnswers();
}

void InstanceFollower::follow(const QString &name)
{
    const std::optional<QByteArray> key = AnnouncementListener::key(name);
    if (!key || !splitInstance(name))
        return;
    while (byProbeId.count(nextProbeId))
        ++nextProbeId;
    auto instance = std::make_unique<FollowedInstance>(*this, name, *key, nextProbeId++);
    byProbeId[instance->probeId] = instance.get();
    byKey[instance->key] = instance.get();
    queueFollowResolve(*instance);
    followed[name] = std::move(instance);
    startFollowResolves();
}

void InstanceFollower::unfollow(const QString &name)
{
    const auto found = followed.find(name);
    if (found == followed.end())
        return;
    FollowedInstance &instance = *found->second;
    if (instance.resolver) {
        avahi_service_resolver_free(instance.resolver);
        --followResolvesRunning;
    }
    byProbeId.erase(instance.probeId);
    byKey.erase(instance.key);
    dropHostKey(instance);
    followed.erase(found);
    std::lock_guard<std::mutex> guard(heldLock);
    held.erase(name);
}

void InstanceFollower::unfollowAll()
{
    while (!followed.empty())
        unfollow(followed.begin()->first);
    resolveQueue.clear();
}

void InstanceFollower::dropHostKey(FollowedInstance &instance)
{
    for (auto host = byHost.lower_bound(instance.hostKey);
         host != byHost.end() && host->first == instance.hostKey; ++host) {
        if (host->second == &instance) {
            byHost.erase(host);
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

void InstanceFollower::startFollowResolves()
{
    while (followResolvesRunning < followResolvesAtOnce && !resolveQueue.empty() && client) {
        const auto found = followed.find(resolveQueue.front());
        resolveQueue.pop_front();
        if (found == followed.end())
            continue;
        FollowedInstance &instance = *found->second;
        instance.resolveQueued = false;
        instance.lastResolveMs = nowMs();
        const std::optional<InstanceName> parts = splitInstance(instance.name);
        instance.resolver = avahi_service_resolver_new(
                client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, parts->service, parts->type,
                parts->domain, AVAHI_PROTO_INET, AvahiLookupFlags(0),
                &InstanceFollower::onFollowResolved, &instance);
        if (instance.resolver)
            ++followResolvesRunning;
    }
}

// What Avahi holds may be older than what the device announced meanwhile.
void InstanceFollower::followResolved(FollowedInstance &instance, const char *hostName,
                                      const AvahiAddress *address, uint16_t port, AvahiStringList *txt)
{
    const std::optional<QByteArray> hostKey = AnnouncementListener::key(QString::fromUtf8(hostName));
    if (hostKey && *hostKey != instance.hostKey) {
        dropHostKey(instance);
        instance.hostKey = *hostKey;
        byHost.emplace(instance.hostKey, &instance);
    }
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
    if (instance.address.size() < 4 || !instance.txt)
        return;
    ServiceRecord record;
    record.type = browsedType;
    record.address = instance.address;
    record.port = instance.port;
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
}

// Goes round the instances, starting where the last call stopped, until
// all were looked at or the round's probes are sent. Probes only devices
// with an address; one without cannot be given up, and is resolved again
// instead.
void InstanceFollower::probeDue()
{
    const qint64 now = nowMs();
    int sent = 0;
    auto entry = followed.lower_bound(probeRoundFrom);
    for (size_t looked = 0; looked < followed.size() && sent < probesPerTick; ++looked, ++entry) {
        if (entry == followed.end())
            entry = followed.begin();
        FollowedInstance &instance = *entry->second;
        const qint64 sinceResolve = now - instance.lastResolveMs;
        if (instance.address.size() < 4) {
            if (sinceResolve >= FollowedInstance::resolveRetryMs)
                queueFollowResolve(instance);
            continue;
        }
        if (instance.liveness.isGone() && sinceResolve >= goneResolveMs)
            queueFollowResolve(instance);
        switch (instance.liveness.next(now)) {
        case LivenessCheck::Step::Wait:
            break;
        case LivenessCheck::Step::Probe:
            instance.lastProbeMs = now;
            probe.send(instance.probeQuery, instance.address);
            ++sent;
            break;
        case LivenessCheck::Step::GiveUp:
            dispatch.queue(ListenerDispatch::Kind::Removed, instance.name);
            break;
        }
    }
    probeRoundFrom = entry == followed.end() ? QString() : entry->first;
    startFollowResolves();
}

void InstanceFollower::takeAnswers()
{
    while (const std::optional<UnicastProbe::Answer> answer = probe.receive()) {
        const auto found = byProbeId.find(answer->id);
        if (found == byProbeId.end())
            continue;
        FollowedInstance &instance = *found->second;
        signOfLife(instance);
        if (instance.lastProbeMs > instance.lastTxtMs)
            takeTxt(instance, answer->txtRdata, instance.lastProbeMs);
    }
}

void InstanceFollower::takeAnnouncements()
{
    std::map<QByteArray, QVector<QByteArray>> addresses;
    for (const AnnouncementListener::Record &record : announcements.receive()) {
        if (record.type == AnnouncementListener::typeA) {
            addresses[record.owner].append(record.rdata);
            continue;
        }
        const auto found = byKey.find(record.owner);
        if (found == byKey.end())
            continue;
        FollowedInstance &instance = *found->second;
        signOfLife(instance);
        takeTxt(instance, record.rdata, nowMs());
    }
    for (const auto &[host, heard] : addresses)
        takeAddresses(host, heard);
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
