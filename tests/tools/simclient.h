#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

// What the world tests do to a running tesk-sim from the outside: start it,
// browse for its services with avahi-browse, post a command to it, and, on
// the test LAN, run the LAN's commands.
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

    // A command line that the test LAN exports (TESK_LAN_CUT, ...), split
    // into program and arguments, with `arguments` appended.
    static QStringList lanCommand(const char *variable, const QStringList &arguments);
    // Runs that command to its end (at most 20 s): its exit code, or -1.
    static int runLan(const char *variable, const QStringList &arguments);
    // Starts `count` devices, from the device index `firstIndex`, on the
    // link and device addresses of device host `host`, with the further
    // tesk-sim `options`; the ready line, as startFleet gives it.
    static QString startLanFleet(QProcess &sim, int host, int firstIndex, int count,
                                 const QStringList &options);
    // Ends a fleet that startFleet started, goodbyes included.
    static void stopFleet(QProcess &sim);
    // Device address `slot` of device host `host` on the test LAN.
    static QString lanDeviceAddress(int host, int slot);
};
