#pragma once

#include "mdnsengine.h"

#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/thread-watch.h>

#include <optional>

// What the Avahi engine's parts share: names and records in Avahi's terms,
// the poll's timers, and the clock.
namespace AvahiRecords {

using TxtEntries = decltype(ServiceRecord::txt);

// Milliseconds on a monotonic clock.
qint64 nowMs();

TxtEntries txtEntries(AvahiStringList *txt);
// A TXT record's data as on the wire; nothing when it does not parse.
std::optional<TxtEntries> txtFromRdata(const void *rdata, size_t size);
// The IPv4 bytes of an address; empty for any other.
QByteArray ipv4Bytes(const AvahiAddress *address);
ServiceRecord makeRecord(const QString &type, const AvahiAddress *address, uint16_t port, AvahiStringList *txt);

// A full instance name taken apart as Avahi wants it.
struct InstanceName
{
    QByteArray full; // without the final dot
    char service[AVAHI_LABEL_MAX];
    char type[AVAHI_DOMAIN_NAME_MAX];
    char domain[AVAHI_DOMAIN_NAME_MAX];
};
std::optional<InstanceName> splitInstance(const QString &name);
// The full instance name with its trailing dot; empty when Avahi cannot
// build it.
QString fullName(const char *name, const char *type, const char *domain);

void setTimer(AvahiThreadedPoll *poll, AvahiTimeout *timer, unsigned delayMs);
void stopTimer(AvahiThreadedPoll *poll, AvahiTimeout *timer);

} // namespace AvahiRecords
