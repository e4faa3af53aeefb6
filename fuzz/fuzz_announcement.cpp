// Any datagram that reaches the mDNS port, through the announcement decoder.
#include "announcementlistener.h"
#include "fuzzcheck.h"

#include <cstdint>

namespace {

// Names are matched byte for byte against AnnouncementListener::key.
void requireWireName(const QByteArray &name, bool lowerCase)
{
    // A name in wire form is at most 255 bytes and ends with the root label's zero length byte, so
    // the name must be non-empty and end in NUL.
    require(!name.isEmpty() && name.size() <= 255 && name.endsWith('\0'), "name in wire form");
    // Owners and SRV targets must come out already lower-cased; PTR targets may keep their case.
    for (const char c : name)
        require(!lowerCase || c < 'A' || c > 'Z', "name in lower case");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using Listener = AnnouncementListener;
    const QByteArray packet = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    for (const Listener::Record &record : Listener::parse(packet)) {
        // PTR and SRV are the only types that carry a target name; A and TXT records must leave it
        // empty.
        const bool named = record.type == Listener::typePtr || record.type == Listener::typeSrv;
        require(named || record.type == Listener::typeA || record.type == Listener::typeTxt,
                "only A, TXT, PTR and SRV records");
        require(record.type != Listener::typeA || record.rdata.size() == 4, "an A record holds 4 bytes");
        requireWireName(record.owner, true);
        if (named)
            requireWireName(record.target, record.type == Listener::typeSrv);
        else
            require(record.target.isEmpty(), "only PTR and SRV records name a target");
        // A port other than zero may appear only on an SRV record.
        require(record.type == Listener::typeSrv || record.port == 0, "only SRV records carry a port");
    }
    return 0;
}
