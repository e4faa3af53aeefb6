/*
 * Drives a simulator and the network from outside for the tests: it starts a fleet, either
 * directly or through a command the test LAN exports in an environment variable, and reads back
 * its first output line. It also lists advertised services by running avahi-browse, sends a raw
 * HTTP POST over TCP, and stops a fleet. lanCommand turns an environment variable into a program
 * and its arguments, which runLan and startLanFleet then run. startLanFleet hands its command to
 * startFleet, so both ways of starting share the same ready-line wait. Every step blocks with its
 * own fixed timeout instead of running an event loop.
 */
#include "simclient.h"

#include <QElapsedTimer>
#include <QTcpSocket>

QString SimClient::simulatorPath()
{
    // Needs TESK_BUILD_DIR to name the build directory; the simulator is expected under its tools
    // folder.
    return qEnvironmentVariable("TESK_BUILD_DIR") + QStringLiteral("/tools/tesk-sim");
}

QString SimClient::startFleet(QProcess &sim, const QString &program, const QStringList &arguments)
{
    // Stderr goes straight to the test's own stderr, so only stdout is read below for the ready
    // line.
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(program, arguments);
    // A program that cannot start within 5 s gives an empty text.
    if (!sim.waitForStarted(5000))
        return {};
    QElapsedTimer clock;
    clock.start();
    // Waits in 1 s slices for a whole line, giving up after 30 s in all or as soon as the process
    // stops running; if no full line came, readLine returns whatever partial output there is,
    // possibly none.
    while (!sim.canReadLine() && clock.elapsed() < 30000 && sim.state() == QProcess::Running)
        sim.waitForReadyRead(1000);
    return QString::fromUtf8(sim.readLine()).trimmed();
}

QMap<QString, QStringList> SimClient::browse()
{
    QProcess avahi;
    // With -r each service is resolved, -p gives semicolon-separated lines and -t ends once the
    // cache is listed; timeout caps it at 10 s, and the 15 s wait with kill is a second bound.
    avahi.start(QStringLiteral("timeout"), {QStringLiteral("10"), QStringLiteral("avahi-browse"), QStringLiteral("-rpt"),
                                            QStringLiteral("_norvexa._tcp")});
    if (!avahi.waitForFinished(15000))
        avahi.kill();
    QMap<QString, QStringList> services;
    for (const QByteArray &line : avahi.readAllStandardOutput().split('\n')) {
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char(';'));
        // Only resolved "=" lines with at least ten fields are kept, keyed by field 3; a later
        // line for the same instance, such as a second address family, replaces the earlier one.
        if (fields.size() >= 10 && fields[0] == QLatin1String("="))
            services[fields[3]] = fields;
    }
    return services;
}

QByteArray SimClient::post(const QString &address, quint16 port, const QByteArray &path, const QByteArray &body)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(3000))
        return {};
    // A minimal request with no Host header; Content-Length is the body's byte count.
    socket.write("POST " + path + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray reply;
    // Reads until 3 s pass with no new data, so the reply holds everything sent, headers included,
    // and a server that keeps the connection open costs 3 s.
    while (socket.waitForReadyRead(3000))
        reply += socket.readAll();
    return reply;
}

QStringList SimClient::lanCommand(const char *variable, const QStringList &arguments)
{
    // splitCommand applies shell-like quoting to the variable's value before the given arguments
    // are appended.
    return QProcess::splitCommand(qEnvironmentVariable(variable)) + arguments;
}

int SimClient::runLan(const char *variable, const QStringList &arguments)
{
    const QStringList command = lanCommand(variable, arguments);
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(command.first(), command.mid(1));
    // A command still running after 20 s is killed and counts as -1.
    if (!process.waitForFinished(20000)) {
        process.kill();
        return -1;
    }
    // A crash also gives -1 instead of an exit code.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString SimClient::startLanFleet(QProcess &sim, int host, int firstIndex, int count,
                                 const QStringList &options)
{
    // The host's command gets the host number first, then the simulator line, which puts the fleet
    // on eth0 starting at slot 0 of that host, 10.77.host.10.
    const QStringList command = lanCommand(
            "TESK_LAN_ON_HOST",
            QStringList{QString::number(host), simulatorPath(), QStringLiteral("--interface"),
                        QStringLiteral("eth0"), QStringLiteral("--first-address"),
                        lanDeviceAddress(host, 0), QStringLiteral("--first-index"),
                        QString::number(firstIndex), QStringLiteral("--count"), QString::number(count)}
                    + options);
    return startFleet(sim, command.first(), command.mid(1));
}

void SimClient::stopFleet(QProcess &sim)
{
    // terminate lets the simulator exit by itself, sending its goodbyes, and the wait gives it up
    // to 10 s.
    sim.terminate();
    sim.waitForFinished(10000);
}

QString SimClient::lanDeviceAddress(int host, int slot)
{
    // Slots start at .10: host 2, slot 3 gives 10.77.2.13.
    return QStringLiteral("10.77.%1.%2").arg(host).arg(10 + slot);
}
