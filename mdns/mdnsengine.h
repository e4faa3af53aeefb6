#pragma once

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QMetaType>
#include <QVector>

#include <optional>

// What a resolve yields; only these fields are read.
struct ServiceRecord
{
    QString type;
    // First address of the service: IPv4 bytes in network order. Fewer than
    // four bytes means the resolve found no IPv4 address.
    QByteArray address;
    quint16 port = 0;
    // TXT entries in record order. An entry without '=' has an empty value.
    QVector<QPair<QByteArray, QByteArray>> txt;

    // The same service found again: address, port and TXT equal (the type
    // is the one it was looked up by).
    bool sameFindingAs(const ServiceRecord &other) const
    {
        return address == other.address && port == other.port && txt == other.txt;
    }
};

Q_DECLARE_METATYPE(ServiceRecord)

class MdnsEngine;

// Told when an instance of a browsed type comes or goes, or its record
// changes; an instance also goes when its device stops answering. Calls
// come one at a time from a thread of the engine's own, never from inside
// the mDNS library's callbacks, so a listener may resolve from within them.
class MdnsBrowseListener
{
public:
    virtual ~MdnsBrowseListener() = default;
    virtual void add_service(MdnsEngine &engine, const QString &type, const QString &name) = 0;
    virtual void remove_service(MdnsEngine &engine, const QString &type, const QString &name) = 0;
    // The record that latest() gives for that instance has changed.
    virtual void update_service(MdnsEngine &engine, const QString &type, const QString &name) = 0;
};

// The mDNS/DNS-SD library as discovery uses it. Types are full DNS-SD type
// names with their domain ("_norvexa._tcp.local."); instance names are full
// service names ("norvexa_0123456789._norvexa._tcp.local.").
class MdnsEngine
{
public:
    virtual ~MdnsEngine() = default;

    // Starts browsing `type`; `listener` must outlive the engine. Called once.
    virtual void browse(const QString &type, MdnsBrowseListener *listener) = 0;

    // Resolves an instance to its first IPv4 address, port and TXT, or to
    // nothing after the engine's own time-out. Blocks; safe from any thread,
    // also while a listener call is running.
    virtual std::optional<ServiceRecord> resolve(const QString &type, const QString &name) = 0;

    // The newest record the engine holds for a browsed instance, as its
    // device last announced or answered it; nothing while it holds none.
    // Never waits for the network.
    virtual std::optional<ServiceRecord> latest(const QString &name) = 0;

    // False while the engine cannot reach the mDNS service it works through
    // (for Avahi: the daemon is not running); discovery then waits for it.
    virtual bool isAvailable() const = 0;
};
