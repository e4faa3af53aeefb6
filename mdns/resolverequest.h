#pragma once

#include "mdnsengine.h"

#include <avahi-client/lookup.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

// One resolve() call, waiting for its answer. Its resolver lives while the
// engine has it registered; the resolver's callback runs under the poll
// lock, so it can only fire while the request is registered.
class ResolveRequest
{
public:
    explicit ResolveRequest(const QString &type) : type(type) {}

    // Starts the resolver; false when Avahi refused it. Under the poll lock.
    bool start(AvahiClient *client, const char *service, const char *serviceType, const char *domain);
    // Frees the resolver; under the poll lock.
    void stop();
    bool isRunning() const { return resolver != nullptr; }
    // Ends the wait with this outcome. Only the first outcome counts; a live
    // resolver may report again.
    void complete(std::optional<ServiceRecord> found);
    // Waits at most `timeout` for an outcome.
    void wait(std::chrono::milliseconds timeout);
    // The record found; nothing when none was (yet).
    std::optional<ServiceRecord> result();

private:
    static void onResolved(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                           const char *hostName, const AvahiAddress *address, uint16_t port,
                           AvahiStringList *txt, AvahiLookupResultFlags flags, void *request);

    const QString type;
    AvahiServiceResolver *resolver = nullptr;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::optional<ServiceRecord> record;
};
