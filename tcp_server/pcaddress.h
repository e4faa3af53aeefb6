#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The PC address that a device is told to fetch its firmware from: one it
// can reach, whatever other networks the PC is on. Shared by every flash
// starter, the window's and the command line's.
namespace PcAddress {

// Only the route towards this address is asked for, to learn the PC's own
// address; nothing is sent to it.
constexpr const char *publicInternetAddress = "8.8.8.8";

// From the PC's `addresses`: the first whose first 10 characters occur in
// the device's first 10, else the first. Loopback addresses count only for
// a device on a loopback address. Empty when there is no candidate.
QString choose_pc_address(const QStringList &addresses, const QString &deviceIp);
// This host's own IPv4 address on the route towards `ip`, or empty.
QString local_address_towards(const QString &ip);
// The IPv4 addresses of the PC's fully qualified host name, in lookup order.
QStringList host_addresses();
// The address on the route towards the public internet address, or empty.
QString get_host_ip();

// Where the last two rules take their addresses from; a caller may stand
// in for either.
struct Lookups
{
    std::function<QStringList()> hostAddresses = host_addresses;
    std::function<QString()> hostIp = get_host_ip;
};

// For a device at `deviceIp`: the route towards it, else the host-name
// lookup, else the public route. An empty `deviceIp` is a device no longer
// known, which leaves only the public route. Empty when all fail.
QString forDevice(const QString &deviceIp, const Lookups &lookups = Lookups());

} // namespace PcAddress
