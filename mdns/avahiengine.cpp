#include "avahiengine.h"

#include <avahi-common/domain.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>

#include <QList>

#include <chrono>
#include <stdexcept>

namespace {
constexpr std::chrono::seconds resolveTimeout(5);
// Pause before another try when the system bus or the daemon refuses us.
constexpr unsigned retryDelayMs = 1000;
// How long a new browse may take to announce again the instances known
// before a reconnect, if its ALL_FOR_NOW does not come first.
constexpr unsigned staleCheckDelayMs = 5000;
// How often the engine looks which device is due for a probe, and how
// many it probes at most each time: the answers to a larger round could
// overflow the socket's buffer while the poll thread is busy, and a fleet
// that came up at once would stay in step.
constexpr unsigned probeTickMs = 100;
constexpr int probesPerTick = 50;
// Resolves of followed instances that run at once.
constexpr int followResolvesAtOnce = 64;
// How soon an instance that would not resolve is tried again; a device
// given up is resolved again now and then too, in case its address moved
// while the announcement of that went unheard.
constexpr qint64 resolveRetryMs = 5000;
constexpr qint64 goneResolveMs = 30000;

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool isConnected(AvahiClientState state)
{
    return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING
           || state == AVAHI_CLIENT_S_COLLISION;
}

const char *domainOrDefault(const QByteArray &domain)
{
    return domain.isEmpty() ? nullptr : domain.constData();
}

// The full instance name with its trailing dot; empty when Avahi cannot
// build it.
QString fullName(const char *name, const char *type, const char *domain)
{
    char joined[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(joined, sizeof joined, name, type, domain) < 0)
        return QString();
    return QString::fromUtf8(joined) + QLatin1Char('.');
}

// A full instance name taken apart as Avahi wants it.
struct InstanceName
{
    QByteArray full; // without the final dot
    char service[AVAHI_LABEL_MAX];
    char type[AVAHI_DOMAIN_NAME_MAX];
    char domain[AVAHI_DOMAIN_NAME_MAX];
};

std::optional<InstanceName> splitInstance(const QString &name)
{
    InstanceName parts;
    parts.full = name.toUtf8();
    if (parts.full.endsWith('.'))
        parts.full.chop(1);
    if (avahi_service_name_split(parts.full.constData(), parts.service, sizeof parts.service,
                                 parts.type, sizeof parts.type, parts.domain, sizeof parts.domain)
        < 0)
        return std::nullopt;
    return parts;
}

using TxtEntries = decltype(ServiceRecord::txt);

TxtEntries txtEntries(AvahiStringList *txt)
{
    TxtEntries entries;
    for (AvahiStringList *item = txt; item; item = avahi_string_list_get_next(item)) {
        const QByteArray entry(reinterpret_cast<const char *>(avahi_string_list_get_text(item)),
                               static_cast<int>(avahi_string_list_get_size(item)));
        const int equals = entry.indexOf('=');
        if (equals < 0)
            entries.append({entry, QByteArray()});
        else
            entries.append({entry.left(equals), entry.mid(equals + 1)});
    }
    return entries;
}

// A TXT record's data as on the wire; nothing when it does not parse.
std::optional<TxtEntries> txtFromRdata(const void *rdata, size_t size)
{
    AvahiStringList *list = nullptr;
    if (avahi_string_list_parse(rdata, size, &list) < 0)
        return std::nullopt;
    // Parsed last entry first.
    list = avahi_string_list_reverse(list);
    const TxtEntries entries = txtEntries(list);
    avahi_string_list_free(list);
    return entries;
}

// The IPv4 bytes of an address; empty for any other.
QByteArray ipv4Bytes(const AvahiAddress *address)
{
    if (!address || address->proto != AVAHI_PROTO_INET)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(&address->data.ipv4.address),
                      sizeof address->data.ipv4.address);
}

ServiceRecord makeRecord(const QString &type, const AvahiAddress *address, uint16_t port,
                         AvahiStringList *txt)
{
    ServiceRecord record;
    record.type = type;
    record.address = ipv4Bytes(address);
    record.port = port;
    record.txt = txtEntries(txt);
    return record;
}

void setTimer(AvahiThreadedPoll *poll, AvahiTimeout *timer, unsigned delayMs)
{
    struct timeval when;
    avahi_elapse_time(&when, delayMs, 0);
    avahi_threaded_poll_get(poll)->timeout_update(timer, &when);
}

void stopTimer(AvahiThreadedPoll *poll, AvahiTimeout *timer)
{
    avahi_threaded_poll_get(poll)->timeout_update(timer, nullptr);
}
} // namespace

// A browsed instance that the engine follows. Lives in `followed` under
// the poll lock; its resolver calls back with it as its userdata until it
// is freed.
struct AvahiEngine::Followed
{
    Followed(AvahiEngine &engine, const QString &name, const QByteArray &key)
        : engine(engine), name(name), key(key), probeQuery(UnicastProbe::query(name)),
          liveness(nowMs())
    {
    }

    AvahiEngine &engine;
    const QString name;
    const QByteArray key;
    const QByteArray probeQuery;
    AvahiServiceResolver *resolver = nullptr;
    bool resolveQueued = false;
    qint64 lastResolveMs = -resolveRetryMs;
    QByteArray hostKey;
    QByteArray address;
    quint16 port = 0;
    std::optional<TxtEntries> txt;
    // The data of the TXT record that `txt` was taken from: most records
    // heard repeat it.
    QByteArray txtRdata;
    // The listener hears of the instance once its record is complete.
    bool listed = false;
    LivenessCheck liveness;
    // A probe's answer or a resolve may carry an older TXT than the newest
    // announcement; only one asked after that may replace the TXT.
    qint64 lastProbeMs = -1;
    qint64 lastTxtMs = -1;
};

// One resolve() call. Registered in `pending` while its resolver lives;
// the resolver's callback runs under the poll lock, so it can only fire
// while the request is registered.
struct AvahiEngine::PendingResolve
{
    QString type;
    AvahiServiceResolver *resolver = nullptr;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::optional<ServiceRecord> record;
};

AvahiEngine::AvahiEngine() : poll(avahi_threaded_poll_new())
{
    if (!poll)
        throw std::runtime_error("AvahiEngine: cannot create the Avahi poll");
    // The first connect runs on the poll thread, like every later one.
    const AvahiPoll *api = avahi_threaded_poll_get(poll);
    struct timeval now;
    avahi_elapse_time(&now, 0, 0);
    reconnectTimer = api->timeout_new(api, &now, &AvahiEngine::onReconnectDue, this);
    staleTimer = api->timeout_new(api, nullptr, &AvahiEngine::onStaleCheckDue, this);
    probeTimer = api->timeout_new(api, &now, &AvahiEngine::onProbeTick, this);
    if (probe.socket() >= 0)
        probeWatch = api->watch_new(api, probe.socket(), AVAHI_WATCH_IN, &AvahiEngine::onProbeAnswer,
                                    this);
    // Without it, devices are kept up to date by the probes' answers alone.
    if (announcements.socket() >= 0)
        announcementWatch = api->watch_new(api, announcements.socket(), AVAHI_WATCH_IN,
                                           &AvahiEngine::onAnnouncement, this);
    if (!reconnectTimer || !staleTimer || !probeTimer || !probeWatch
        || avahi_threaded_poll_start(poll) < 0) {
        avahi_threaded_poll_free(poll);
        throw std::runtime_error("AvahiEngine: cannot start the Avahi poll");
    }
    dispatcher = std::thread(&AvahiEngine::dispatchCalls, this);
}

AvahiEngine::~AvahiEngine()
{
    avahi_threaded_poll_lock(poll);
    stopping = true;
    failPendingResolves();
    avahi_threaded_poll_unlock(poll);
    stopDispatcher();
    avahi_threaded_poll_stop(poll);
    unfollowAll();
    if (client)
        avahi_client_free(client);
    avahi_threaded_poll_free(poll);
}

void AvahiEngine::browse(const QString &type, MdnsBrowseListener *browseListener)
{
    const std::optional<ServiceType> split = splitType(type);
    if (!split)
        return;
    avahi_threaded_poll_lock(poll);
    browsedType = type;
    browsedSplit = *split;
    listener = browseListener;
    if (client && isConnected(avahi_client_get_state(client)))
        startBrowser(client);
    avahi_threaded_poll_unlock(poll);
}

std::optional<ServiceRecord> AvahiEngine::resolve(const QString &type, const QString &name)
{
    // The answer comes through the poll thread, so there it could only hang.
    if (!available || std::this_thread::get_id() == pollThread.load())
        return std::nullopt;
    // What the engine follows is as fresh as a resolve, and costs nothing.
    if (std::optional<ServiceRecord> known = latest(name)) {
        known->type = type;
        return known;
    }
    PendingResolve request;
    request.type = type;
    if (!startResolve(request, name))
        return std::nullopt;
    {
        std::unique_lock<std::mutex> lock(request.lock);
        request.finished.wait_for(lock, resolveTimeout, [&request] { return request.done; });
    }
    finishResolve(request);
    return request.record;
}

std::optional<ServiceRecord> AvahiEngine::latest(const QString &name)
{
    std::lock_guard<std::mutex> guard(heldLock);
    const auto found = held.find(name);
    if (found == held.end())
        return std::nullopt;
    return found->second;
}

bool AvahiEngine::isAvailable() const
{
    return available;
}

std::optional<AvahiEngine::ServiceType> AvahiEngine::splitType(const QString &type)
{
    QByteArray text = type.toUtf8();
    if (text.endsWith('.'))
        text.chop(1);
    QList<QByteArray> labels = text.split('.');
    if (labels.size() < 2 || labels.contains(QByteArray()))
        return std::nullopt;
    ServiceType split;
    split.type = labels.takeFirst();
    split.type += '.' + labels.takeFirst();
    split.domain = labels.join('.');
    return split;
}

void AvahiEngine::onReconnectDue(AvahiTimeout *, void *engine)
{
    auto *self = static_cast<AvahiEngine *>(engine);
    self->pollThread = std::this_thread::get_id();
    if (self->client)
        self->dropClient();
    self->connect();
}

void AvahiEngine::onStaleCheckDue(AvahiTimeout *, void *engine)
{
    static_cast<AvahiEngine *>(engine)->dropStale();
}

void AvahiEngine::onClientState(AvahiClient *client, AvahiClientState state, void *engine)
{
    auto *self = static_cast<AvahiEngine *>(engine);
    self->available = isConnected(state);
    if (self->available)
        self->startBrowser(client);
    else if (state == AVAHI_CLIENT_FAILURE)
        // Not freed here: Avahi still uses the client after this callback.
        self->scheduleReconnect(0);
}

void AvahiEngine::onBrowse(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol,
                           AvahiBrowserEvent event, const char *name, const char *type,
                           const char *domain, AvahiLookupResultFlags, void *engine)
{
    auto *self = static_cast<AvahiEngine *>(engine);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        self->instanceSeen(interface, fullName(name, type, domain));
        break;
    case AVAHI_BROWSER_REMOVE:
        self->instanceGone(interface, fullName(name, type, domain));
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
        self->dropStale();
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    case AVAHI_BROWSER_FAILURE:
        self->scheduleReconnect(retryDelayMs);
        break;
    }
}

void AvahiEngine::onResolved(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol,
                             AvahiResolverEvent event, const char *, const char *, const char *,
                             const char *, const AvahiAddress *address, uint16_t port,
                             AvahiStringList *txt, AvahiLookupResultFlags, void *request)
{
    auto &resolving = *static_cast<PendingResolve *>(request);
    if (event == AVAHI_RESOLVER_FOUND)
        complete(resolving, makeRecord(resolving.type, address, port, txt));
    else
        complete(resolving, std::nullopt);
}

// Only the first answer counts; a live resolver may report again.
void AvahiEngine::complete(PendingResolve &request, std::optional<ServiceRecord> record)
{
    std::lock_guard<std::mutex> guard(request.lock);
    if (request.done)
        return;
    request.done = true;
    request.record = std::move(record);
    request.finished.notify_one();
}

void AvahiEngine::onFollowResolved(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol,
                                   AvahiResolverEvent event, const char *, const char *,
                                   const char *, const char *hostName,
                                   const AvahiAddress *address, uint16_t port,
                                   AvahiStringList *txt, AvahiLookupResultFlags, void *followed)
{
    auto &instance = *static_cast<Followed *>(followed);
    AvahiEngine &self = instance.engine;
    avahi_service_resolver_free(instance.resolver);
    instance.resolver = nullptr;
    --self.followResolvesRunning;
    // A failure is Avahi's time-out; the instance is tried again later.
    if (event == AVAHI_RESOLVER_FOUND && !ipv4Bytes(address).isEmpty())
        self.followResolved(instance, hostName, address, port, txt);
    self.startFollowResolves();
}

void AvahiEngine::onAnnouncement(AvahiWatch *, int, AvahiWatchEvent, void *engine)
{
    static_cast<AvahiEngine *>(engine)->takeAnnouncements();
}

void AvahiEngine::onProbeTick(AvahiTimeout *timer, void *engine)
{
    auto *self = static_cast<AvahiEngine *>(engine);
    self->probeDue();
    setTimer(self->poll, timer, probeTickMs);
}

void AvahiEngine::onProbeAnswer(AvahiWatch *, int, AvahiWatchEvent, void *engine)
{
    static_cast<AvahiEngine *>(engine)->takeAnswers();
}

void AvahiEngine::connect()
{
    int error = 0;
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                              &AvahiEngine::onClientState, this, &error);
    if (!client)
        scheduleReconnect(retryDelayMs);
}

// The instances known so far become stale: the next browse either
// announces them again or has them reported as removed.
void AvahiEngine::dropClient()
{
    available = false;
    failPendingResolves();
    for (const auto &entry : seenOn)
        stale.insert(entry.first);
    seenOn.clear();
    unfollowAll();
    stopTimer(poll, staleTimer);
    if (browser)
        avahi_service_browser_free(browser);
    browser = nullptr;
    avahi_client_free(client);
    client = nullptr;
}

void AvahiEngine::scheduleReconnect(unsigned delayMs)
{
    setTimer(poll, reconnectTimer, delayMs);
}

void AvahiEngine::startBrowser(AvahiClient *connected)
{
    if (browser || browsedType.isEmpty())
        return;
    browser = avahi_service_browser_new(connected, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                        browsedSplit.type.constData(),
                                        domainOrDefault(browsedSplit.domain),
                                        AvahiLookupFlags(0), &AvahiEngine::onBrowse, this);
    if (!browser)
        scheduleReconnect(retryDelayMs);
    else if (!stale.empty())
        setTimer(poll, staleTimer, staleCheckDelayMs);
}

// An instance may be seen on several interfaces; it counts as one.
void AvahiEngine::instanceSeen(AvahiIfIndex interface, const QString &name)
{
    if (name.isEmpty())
        return;
    std::set<AvahiIfIndex> &interfaces = seenOn[name];
    const bool first = interfaces.empty();
    interfaces.insert(interface);
    stale.erase(name);
    // The listener hears of it once its record is complete.
    if (first)
        follow(name);
}

void AvahiEngine::instanceGone(AvahiIfIndex interface, const QString &name)
{
    const auto found = seenOn.find(name);
    if (found == seenOn.end())
        return;
    found->second.erase(interface);
    if (!found->second.empty())
        return;
    seenOn.erase(found);
    unfollow(name);
    queueCall(CallKind::Removed, name);
}

void AvahiEngine::dropStale()
{
    stopTimer(poll, staleTimer);
    for (const QString &name : stale)
        queueCall(CallKind::Removed, name);
    stale.clear();
}

void AvahiEngine::follow(const QString &name)
{
    const std::optional<QByteArray> key = AnnouncementListener::key(name);
    if (!key || !splitInstance(name))
        return;
    auto instance = std::make_unique<Followed>(*this, name, *key);
    byKey[instance->key] = instance.get();
    queueFollowResolve(*instance);
    followed[name] = std::move(instance);
    startFollowResolves();
}

void AvahiEngine::unfollow(const QString &name)
{
    const auto found = followed.find(name);
    if (found == followed.end())
        return;
    Followed &instance = *found->second;
    if (instance.resolver) {
        avahi_service_resolver_free(instance.resolver);
        --followResolvesRunning;
    }
    byKey.erase(instance.key);
    dropHostKey(instance);
    followed.erase(found);
    std::lock_guard<std::mutex> guard(heldLock);
    held.erase(name);
}

void AvahiEngine::unfollowAll()
{
    while (!followed.empty())
        unfollow(followed.begin()->first);
    resolveQueue.clear();
}

void AvahiEngine::dropHostKey(Followed &instance)
{
    for (auto host = byHost.lower_bound(instance.hostKey);
         host != byHost.end() && host->first == instance.hostKey; ++host) {
        if (host->second == &instance) {
            byHost.erase(host);
            break;
        }
    }
}

void AvahiEngine::queueFollowResolve(Followed &instance)
{
    if (instance.resolver || instance.resolveQueued)
        return;
    instance.resolveQueued = true;
    resolveQueue.push_back(instance.name);
}

void AvahiEngine::startFollowResolves()
{
    while (followResolvesRunning < followResolvesAtOnce && !resolveQueue.empty() && client) {
        const auto found = followed.find(resolveQueue.front());
        resolveQueue.pop_front();
        if (found == followed.end())
            continue;
        Followed &instance = *found->second;
        instance.resolveQueued = false;
        instance.lastResolveMs = nowMs();
        const std::optional<InstanceName> parts = splitInstance(instance.name);
        instance.resolver = avahi_service_resolver_new(
                client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, parts->service, parts->type,
                parts->domain, AVAHI_PROTO_INET, AvahiLookupFlags(0),
                &AvahiEngine::onFollowResolved, &instance);
        if (instance.resolver)
            ++followResolvesRunning;
    }
}

// What Avahi holds may be older than what the device announced meanwhile.
void AvahiEngine::followResolved(Followed &instance, const char *hostName,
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
void AvahiEngine::publishHeld(Followed &instance)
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
    queueCall(instance.listed ? CallKind::Changed : CallKind::Added, instance.name);
    instance.listed = true;
}

void AvahiEngine::signOfLife(Followed &instance)
{
    if (instance.liveness.heard(nowMs()) && instance.listed)
        queueCall(CallKind::Added, instance.name);
}

// Goes round the instances, starting where the last call stopped, until
// all were looked at or the round's probes are sent. Probes only devices
// with an address; one without cannot be given up, and is resolved again
// instead.
void AvahiEngine::probeDue()
{
    const qint64 now = nowMs();
    int sent = 0;
    auto entry = followed.lower_bound(probeRoundFrom);
    for (size_t looked = 0; looked < followed.size() && sent < probesPerTick; ++looked, ++entry) {
        if (entry == followed.end())
            entry = followed.begin();
        Followed &instance = *entry->second;
        const qint64 sinceResolve = now - instance.lastResolveMs;
        if (instance.address.size() < 4) {
            if (sinceResolve >= resolveRetryMs)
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
            probe.send(instance.key, instance.probeQuery, instance.address);
            ++sent;
            break;
        case LivenessCheck::Step::GiveUp:
            queueCall(CallKind::Removed, instance.name);
            break;
        }
    }
    probeRoundFrom = entry == followed.end() ? QString() : entry->first;
    startFollowResolves();
}

void AvahiEngine::takeAnswers()
{
    while (const std::optional<UnicastProbe::Answer> answer = probe.receive()) {
        const auto found = byKey.find(answer->key);
        if (found == byKey.end())
            continue;
        Followed &instance = *found->second;
        signOfLife(instance);
        if (instance.lastProbeMs > instance.lastTxtMs)
            takeTxt(instance, answer->txtRdata, instance.lastProbeMs);
    }
}

void AvahiEngine::takeAnnouncements()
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
        Followed &instance = *found->second;
        signOfLife(instance);
        takeTxt(instance, record.rdata, nowMs());
    }
    for (const auto &[host, heard] : addresses)
        takeAddresses(host, heard);
}

// `askedMs`: when the device was last asked, or heard, for this TXT.
void AvahiEngine::takeTxt(Followed &instance, const QByteArray &rdata, qint64 askedMs)
{
    if (rdata == instance.txtRdata) {
        instance.lastTxtMs = askedMs;
        return;
    }
    std::optional<TxtEntries> txt = txtFromRdata(rdata.constData(), static_cast<size_t>(rdata.size()));
    if (!txt)
        return;
    instance.txt = std::move(txt);
    instance.txtRdata = rdata;
    instance.lastTxtMs = askedMs;
    publishHeld(instance);
}

// A host may have several addresses; the one held stays while the host
// still announces it.
void AvahiEngine::takeAddresses(const QByteArray &host, const QVector<QByteArray> &addresses)
{
    for (auto entry = byHost.lower_bound(host); entry != byHost.end() && entry->first == host;
         ++entry) {
        Followed &instance = *entry->second;
        if (addresses.contains(instance.address))
            continue;
        instance.address = addresses.first();
        publishHeld(instance);
    }
}

bool AvahiEngine::startResolve(PendingResolve &request, const QString &name)
{
    const std::optional<InstanceName> parts = splitInstance(name);
    if (!parts)
        return false;

    avahi_threaded_poll_lock(poll);
    if (client && !stopping && isConnected(avahi_client_get_state(client)))
        request.resolver = avahi_service_resolver_new(
                client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, parts->service, parts->type,
                parts->domain, AVAHI_PROTO_INET, AvahiLookupFlags(0), &AvahiEngine::onResolved,
                &request);
    if (request.resolver)
        pending.insert(&request);
    avahi_threaded_poll_unlock(poll);
    return request.resolver != nullptr;
}

void AvahiEngine::finishResolve(PendingResolve &request)
{
    avahi_threaded_poll_lock(poll);
    if (request.resolver) {
        avahi_service_resolver_free(request.resolver);
        pending.erase(&request);
    }
    avahi_threaded_poll_unlock(poll);
}

void AvahiEngine::failPendingResolves()
{
    for (PendingResolve *request : pending) {
        avahi_service_resolver_free(request->resolver);
        request->resolver = nullptr;
        complete(*request, std::nullopt);
    }
    pending.clear();
}

void AvahiEngine::queueCall(CallKind kind, const QString &name)
{
    std::lock_guard<std::mutex> guard(queueLock);
    calls.push_back({kind, name});
    queueChanged.notify_one();
}

void AvahiEngine::dispatchCalls()
{
    std::unique_lock<std::mutex> lock(queueLock);
    for (;;) {
        queueChanged.wait(lock, [this] { return stopDispatch || !calls.empty(); });
        if (stopDispatch)
            return;
        const ListenerCall call = calls.front();
        calls.pop_front();
        lock.unlock();
        switch (call.kind) {
        case CallKind::Added:
            listener->add_service(*this, browsedType, call.name);
            break;
        case CallKind::Removed:
            listener->remove_service(*this, browsedType, call.name);
            break;
        case CallKind::Changed:
            listener->update_service(*this, browsedType, call.name);
            break;
        }
        lock.lock();
    }
}

void AvahiEngine::stopDispatcher()
{
    {
        std::lock_guard<std::mutex> guard(queueLock);
        stopDispatch = true;
    }
    queueChanged.notify_one();
    dispatcher.join();
}
