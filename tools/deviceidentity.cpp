#include "deviceidentity.h"

namespace {

constexpr quint64 idMask = (quint64(1) << 40) - 1;

// A bijection on 40 bits, so distinct indexes give distinct IDs that still
// look random, as real ones do.
quint64 scramble(quint64 value)
{
    value = (value * 0x9e3779b97f4a7c15ULL) & idMask;
    value ^= value >> 19;
    value = (value * 0xbf58476d1ce4e5b9ULL) & idMask;
    value ^= value >> 13;
    return value;
}

bool isUsableHost(quint32 ip)
{
    const quint32 last = ip & 0xff;
    return last != 0 && last != 255;
}

} // namespace

QByteArray DeviceIdentity::instanceName() const
{
    return "norvexa_" + id.toLatin1();
}

QByteArray DeviceIdentity::hostName() const
{
    return "tesk-" + id.toLatin1() + ".local";
}

QString DeviceIdentity::idForIndex(int index)
{
    return QString::number(scramble(quint64(index) + 0x1a2b), 16).rightJustified(10, QLatin1Char('0'));
}

QHostAddress DeviceIdentity::addressForIndex(const QHostAddress &first, int index)
{
    // Skips .0 and .255 in the last byte: legal on loopback, odd on a LAN.
    const quint32 network = first.toIPv4Address() >> 24;
    quint32 ip = first.toIPv4Address();
    while (!isUsableHost(ip))
        ++ip;
    for (int step = 0; step < index; ++step) {
        do {
            ++ip;
        } while (!isUsableHost(ip));
    }
    if ((ip >> 24) != network)
        return {};
    return QHostAddress(ip);
}

DeviceIdentity DeviceIdentity::forIndex(int slot, const QHostAddress &firstAddress, quint16 firstPort, int firstIndex)
{
    DeviceIdentity identity;
    identity.index = firstIndex + slot;
    identity.id = idForIndex(identity.index);
    identity.address = addressForIndex(firstAddress, slot);
    identity.port = quint16(firstPort + slot);
    return identity;
}
