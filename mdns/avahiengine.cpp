#include "avahiengine.h"

#include <avahi-common/domain.h>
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

QVector<QPair<QByteArray, QByteArray>> txtEntries(AvahiStringList *txt)
{
    QVector<QPair<QByteArray, QByteArray>> entries;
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

ServiceRecord makeRecord(const QString &type, const AvahiAddress *address, uint16_t port,
                         AvahiStringList *txt)
{
    ServiceRecord record;
    record.type = type;
    if (address && address->proto == AVAHI_PROTO_INET)
        record.address = QByteArray(reinterpret_cast<const char *>(&address->data.ipv4.address),
                                    sizeof address->data.ipv4.address);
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
    if (!reconnectTimer || !staleTimer || avahi_threaded_poll_start(poll) < 0) {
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
    if (first)
        queueCall(true, name);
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
    queueCall(false, name);
}

void AvahiEngine::dropStale()
{
    stopTimer(poll, staleTimer);
    for (const QString &name : stale)
        queueCall(false, name);
    stale.clear();
}

bool AvahiEngine::startResolve(PendingResolve &request, const QString &name)
{
    QByteArray full = name.toUtf8();
    if (full.endsWith('.'))
        full.chop(1);
    char service[AVAHI_LABEL_MAX];
    char type[AVAHI_DOMAIN_NAME_MAX];
    char domain[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_split(full.constData(), service, sizeof service, type, sizeof type,
                                 domain, sizeof domain)
        < 0)
        return false;

    avahi_threaded_poll_lock(poll);
    if (client && !stopping && isConnected(avahi_client_get_state(client)))
        request.resolver = avahi_service_resolver_new(
                client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, service, type, domain,
                AVAHI_PROTO_INET, AvahiLookupFlags(0), &AvahiEngine::onResolved, &request);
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

void AvahiEngine::queueCall(bool added, const QString &name)
{
    std::lock_guard<std::mutex> guard(queueLock);
    calls.push_back({added, name});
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
        if (call.added)
            listener->add_service(*this, browsedType, call.name);
        else
            listener->remove_service(*this, browsedType, call.name);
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
