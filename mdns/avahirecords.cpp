/*
 * Turns what Avahi hands over into the engine's own forms and back. TXT data, either as Avahi's
 * string list or as raw record data, becomes key and value pairs, and an address becomes its four
 * IPv4 bytes; makeRecord puts these into a ServiceRecord. Instance names are split and joined with
 * Avahi's domain helpers. Poll timers are armed after a delay in milliseconds, or stopped.
 */
#include "avahirecords.h"

#include <avahi-common/domain.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>

#include <chrono>

namespace AvahiRecords {

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TxtEntries txtEntries(AvahiStringList *txt)
{
    TxtEntries entries;
    for (AvahiStringList *item = txt; item; item = avahi_string_list_get_next(item)) {
        const QByteArray entry(reinterpret_cast<const char *>(avahi_string_list_get_text(item)),
                               static_cast<int>(avahi_string_list_get_size(item)));
        // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c", and an entry with no
        // '=' at all is a key with an empty value.
        const int equals = entry.indexOf('=');
        if (equals < 0)
            entries.append({entry, QByteArray()});
        else
            entries.append({entry.left(equals), entry.mid(equals + 1)});
    }
    return entries;
}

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

QByteArray ipv4Bytes(const AvahiAddress *address)
{
    // A null or non-IPv4 address gives an empty array, which callers take as "no address" by
    // testing for fewer than four bytes.
    if (!address || address->proto != AVAHI_PROTO_INET)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(&address->data.ipv4.address),
                      sizeof address->data.ipv4.address);
}

ServiceRecord makeRecord(const QString &type, const AvahiAddress *address, uint16_t port, AvahiStringList *txt)
{
    ServiceRecord record;
    record.type = type;
    record.address = ipv4Bytes(address);
    record.port = port;
    record.txt = txtEntries(txt);
    return record;
}

std::optional<InstanceName> splitInstance(const QString &name)
{
    InstanceName parts;
    parts.full = name.toUtf8();
    if (parts.full.endsWith('.'))
        parts.full.chop(1);
    // A negative result means the name cannot be split into these fixed buffers, and then nothing
    // is returned.
    if (avahi_service_name_split(parts.full.constData(), parts.service, sizeof parts.service,
                                 parts.type, sizeof parts.type, parts.domain, sizeof parts.domain)
        < 0)
        return std::nullopt;
    return parts;
}

QString fullName(const char *name, const char *type, const char *domain)
{
    char joined[AVAHI_DOMAIN_NAME_MAX];
    // A join that fails gives an empty name, which instanceSeen and takeAnswerFor ignore.
    if (avahi_service_name_join(joined, sizeof joined, name, type, domain) < 0)
        return QString();
    return QString::fromUtf8(joined) + QLatin1Char('.');
}

void setTimer(AvahiThreadedPoll *poll, AvahiTimeout *timer, unsigned delayMs)
{
    struct timeval when;
    // The deadline is now plus delayMs, so a delay of 0 makes the timeout due at once.
    avahi_elapse_time(&when, delayMs, 0);
    avahi_threaded_poll_get(poll)->timeout_update(timer, &when);
}

void stopTimer(AvahiThreadedPoll *poll, AvahiTimeout *timer)
{
    // A null time disarms the timeout without freeing it, so setTimer can arm it again later.
    avahi_threaded_poll_get(poll)->timeout_update(timer, nullptr);
}

} // namespace AvahiRecords
