#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

// What the world tests do to a running tesk-sim from the outside: start it,
// browse for its services with avahi-browse, and post a command to it.
class SimClient
{
public:
    static QString simulatorPath();
    // Starts `program` (tesk-sim, or a command that runs it) and waits for
    // its ready line; the line read, trimmed, or an empty text.
    static QString startFleet(QProcess &sim, const QString &program, const QStringList &arguments);
    // Resolved services by instance name: the "=" lines of avahi-browse.
    static QMap<QString, QStringList> browse();
    // The raw reply, empty when no connection came within 3 s.
    static QByteArray post(const QString &address, quint16 port, const QByteArray &path, const QByteArray &body);
};
