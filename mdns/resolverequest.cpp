/*
 * Wraps one Avahi service resolver that is limited to IPv4. start() creates it with this object as
 * the callback's user data, and onResolved() turns the resolver's event into complete(). wait()
 * blocks on the condition variable until complete() has run or the timeout passes; result() then
 * gives the record, if any.
 */
#include "resolverequest.h"

#include "avahirecords.h"

bool ResolveRequest::start(AvahiClient *client, const char *service, const char *serviceType, const char *domain)
{
    resolver = avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, service, serviceType,
                                          domain, AVAHI_PROTO_INET, AvahiLookupFlags(0),
                                          &ResolveRequest::onResolved, this);
    return resolver != nullptr;
}

void ResolveRequest::stop()
{
    if (resolver)
        avahi_service_resolver_free(resolver);
    // Cleared even when nothing was running, so stop() may be called twice.
    resolver = nullptr;
}

void ResolveRequest::onResolved(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                const char *, const char *, const char *, const char *,
                                const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                                AvahiLookupResultFlags, void *request)
{
    auto &resolving = *static_cast<ResolveRequest *>(request);
    if (event == AVAHI_RESOLVER_FOUND)
        resolving.complete(AvahiRecords::makeRecord(resolving.type, address, port, txt));
    else
        resolving.complete(std::nullopt);
}

void ResolveRequest::complete(std::optional<ServiceRecord> found)
{
    std::lock_guard<std::mutex> guard(lock);
    if (done)
        return;
    done = true;
    record = std::move(found);
    finished.notify_one();
}

void ResolveRequest::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock);
    // The predicate covers an outcome that arrived before the wait began, and spurious wakeups.
    finished.wait_for(guard, timeout, [this] { return done; });
}

std::optional<ServiceRecord> ResolveRequest::result()
{
    std::lock_guard<std::mutex> guard(lock);
    return record;
}
