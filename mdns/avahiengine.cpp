#include "avahiengine.h"

#include "avahirecords.h"
#include "resolverequest.h"

#include <avahi-common/timeval.h>

#include <QList>

#include <chrono>
#include <stdexcept>

using namespace AvahiRecords;

namespace {
constexpr std::chrono::seconds resolveTimeout(5);
// Pause before another try when the system bus or the daemon refuses us.
constexpr unsigned retryDelayMs = 1000;
// How long a new browse may take to announce again the instances known
// before a reconnect, if its ALL_FOR_NOW does not come first.
constexpr unsigned staleCheckDelayMs = 5000;
// Browsed instances kept track of: the daemon's cache bounds them too, but
// anyone on the link can make them up.
constexpr size_t maxSeen = 2 * (InstanceFollower::maxFollowed + InstanceFollower::maxWaiting);

bool isConnected(AvahiClientState state)
{
    return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING
           || state == AVAHI_CLIENT_S_COLLISION;
}

const char *domainOrDefault(const QByteArray &domain)
{
    return domain.isEmpty() ? nullptr : domain.constData();
}
} // namespace

AvahiEngine::AvahiEngine(size_t mostFollowed) : poll(avahi_threaded_poll_new()), dispatch(*this)
{
    if (!poll)
        throw std::runtime_error("AvahiEngine: cannot create the Avahi poll");
    // The first connect runs on the poll thread, like every later one.
    const AvahiPoll *api = avahi_threaded_poll_get(poll);
    struct timeval now;
    avahi_elapse_time(&now, 0, 0);
    reconnectTimer = api->timeout_new(api, &now, &AvahiEngine::onReconnectDue, this);
    staleTimer = api->timeout_new(api, nullptr, &AvahiEngine::onStaleCheckDue, this);
    follower = std::make_unique<InstanceFollower>(poll, dispatch, mostFollowed);
    if (!reconnectTimer || !staleTimer || !follower->isReady() || avahi_threaded_poll_start(poll) < 0) {
        follower->stopReading();
        avahi_threaded_poll_free(poll);
        throw std::runtime_error("AvahiEngine: cannot start the Avahi poll");
    }
}

AvahiEngine::~AvahiEngine()
{
    avahi_threaded_poll_lock(poll);
    stopping = true;
    failPendingResolves();
    avahi_threaded_poll_unlock(poll);
    dispatch.stop();
    follower->stopReading();
    avahi_threaded_poll_stop(poll);
    follower->unfollowAll();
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
    dispatch.setListener(browseListener, type);
    follower->setType(type);
    if (client && isConnected(avahi_client_get_state(client)))
        startBrowser(client);
    avahi_threaded_poll_unlock(poll);
}

std::optional<ServiceRecord> AvahiEngine::resolve(const QString &type, const QString &name)
{
    // What the engine follows is as fresh as a resolve, and costs nothing;
    // what answers to its own question brought is held before the daemon
    // may even be reached.
    if (std::optional<ServiceRecord> known = latest(name)) {
        known->type = type;
        return known;
    }
    // The answer comes through the poll thread, so there it could only hang.
    if (!available || std::this_thread::get_id() == pollThread.load())
        return std::nullopt;
    ResolveRequest request(type);
    if (!startResolve(request, name))
        return std::nullopt;
    request.wait(resolveTimeout);
    finishResolve(request);
    return request.result();
}

std::optional<ServiceRecord> AvahiEngine::latest(const QString &name)
{
    return follower->latest(name);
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

void AvahiEngine::connect()
{
    int error = 0;
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                              &AvahiEngine::onClientState, this, &error);
    follower->setClient(client);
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
    follower->unfollowAll();
    stopTimer(poll, staleTimer);
    if (browser)
        avahi_service_browser_free(browser);
    browser = nullptr;
    avahi_client_free(client);
    client = nullptr;
    follower->setClient(nullptr);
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
    if (!browser) {
        scheduleReconnect(retryDelayMs);
        return;
    }
    follower->browseStarted();
    if (!stale.empty())
        setTimer(poll, staleTimer, staleCheckDelayMs);
}

// An instance may be seen on several interfaces; it counts as one.
void AvahiEngine::instanceSeen(AvahiIfIndex interface, const QString &name)
{
    if (name.isEmpty() || (seenOn.size() >= maxSeen && !seenOn.count(name)))
        return;
    std::set<AvahiIfIndex> &interfaces = seenOn[name];
    const bool first = interfaces.empty();
    interfaces.insert(interface);
    stale.erase(name);
    // The listener hears of it once its record is complete.
    if (first)
        follower->follow(name);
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
    follower->unfollow(name);
    dispatch.queue(ListenerDispatch::Kind::Removed, name);
}

void AvahiEngine::dropStale()
{
    stopTimer(poll, staleTimer);
    for (const QString &name : stale)
        dispatch.queue(ListenerDispatch::Kind::Removed, name);
    stale.clear();
}

bool AvahiEngine::startResolve(ResolveRequest &request, const QString &name)
{
    const std::optional<InstanceName> parts = splitInstance(name);
    if (!parts)
        return false;

    avahi_threaded_poll_lock(poll);
    if (client && !stopping && isConnected(avahi_client_get_state(client))
        && request.start(client, parts->service, parts->type, parts->domain))
        pending.insert(&request);
    avahi_threaded_poll_unlock(poll);
    return request.isRunning();
}

void AvahiEngine::finishResolve(ResolveRequest &request)
{
    avahi_threaded_poll_lock(poll);
    if (request.isRunning()) {
        request.stop();
        pending.erase(&request);
    }
    avahi_threaded_poll_unlock(poll);
}

void AvahiEngine::failPendingResolves()
{
    for (ResolveRequest *request : pending) {
        request->stop();
        request->complete(std::nullopt);
    }
    pending.clear();
}
