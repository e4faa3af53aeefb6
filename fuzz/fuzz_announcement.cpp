// Any datagram that reaches the mDNS port, through the announcement decoder.
#include "announcementlistener.h"
#include "fuzzcheck.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray packet = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    for (const AnnouncementListener::Record &record : AnnouncementListener::parse(packet)) {
        require(record.type == AnnouncementListener::typeA || record.type == AnnouncementListener::typeTxt,
                "only A and TXT records");
        require(record.type != AnnouncementListener::typeA || record.rdata.size() == 4, "an A record holds 4 bytes");
        // Owners are matched byte for byte against AnnouncementListener::key.
        require(!record.owner.isEmpty() && record.owner.size() <= 255 && record.owner.endsWith('\0'),
                "owner in wire form");
        for (const char c : record.owner)
            require(c < 'A' || c > 'Z', "owner in lower case");
    }
    return 0;
}
