#include "pcaddress.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QUdpSocket>

namespace {

constexpr int routeWaitMs = 1000;
constexpr int prefixLength = 10;

bool isLoopback(const QString &address)
{
    return QHostAddress(address).isLoopback();
}

} // namespace

namespace PcAddress {

QString choose_pc_address(const QStringList &addresses, const QString &deviceIp)
{
    // A device on the LAN can never reach the PC's loopback address.
    QStringList candidates;
    for (const QString &address : addresses) {
        if (!isLoopback(address) || isLoopback(deviceIp))
            candidates << address;
    }
    const QString devicePrefix = deviceIp.left(prefixLength);
    for (const QString &address : candidates) {
        if (devicePrefix.contains(address.left(prefixLength)))
            return address;
    }
    return candidates.value(0);
}

QString local_address_towards(const QString &ip)
{
    // Connecting a UDP socket only picks the route; nothing is sent.
    QUdpSocket probe;
    probe.connectToHost(QHostAddress(ip), 80);
    if (!probe.waitForConnected(routeWaitMs))
        return QString();
    const QHostAddress local = probe.localAddress();
    return local.protocol() == QAbstractSocket::IPv4Protocol ? local.toString() : QString();
}

QStringList host_addresses()
{
    const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName());
    QStringList addresses;
    for (const QHostAddress &address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            addresses << address.toString();
    }
    return addresses;
}

QString get_host_ip()
{
    return local_address_towards(QLatin1String(publicInternetAddress));
}

QString forDevice(const QString &deviceIp, const Lookups &lookups)
{
    // The address the system's own route towards the device leaves from is
    // one the device can reach, whatever other networks the PC is on.
    QString address = deviceIp.isEmpty() ? QString() : local_address_towards(deviceIp);
    if (address.isEmpty() && !deviceIp.isEmpty())
        address = choose_pc_address(lookups.hostAddresses(), deviceIp);
    if (address.isEmpty())
        address = lookups.hostIp();
    return address;
}

} // namespace PcAddress
