#include "deviceidentity.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

namespace {

constexpr int deviceCount = 3;

QString simulatorPath()
{
    return qEnvironmentVariable("TESK_BUILD_DIR") + QStringLiteral("/tools/tesk-sim");
}

// Resolved services by instance name: the "=" lines of avahi-browse.
QMap<QString, QStringList> browse()
{
    QProcess avahi;
    avahi.start(QStringLiteral("timeout"), {QStringLiteral("10"), QStringLiteral("avahi-browse"), QStringLiteral("-rpt"),
                                            QStringLiteral("_norvexa._tcp")});
    if (!avahi.waitForFinished(15000))
        avahi.kill();
    QMap<QString, QStringList> services;
    for (const QByteArray &line : avahi.readAllStandardOutput().split('\n')) {
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char(';'));
        if (fields.size() >= 10 && fields[0] == QLatin1String("="))
            services[fields[3]] = fields;
    }
    return services;
}

QByteArray post(const QString &address, quint16 port, const QByteArray &path, const QByteArray &body)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(3000))
        return {};
    socket.write("POST " + path + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray reply;
    while (socket.waitForReadyRead(3000))
        reply += socket.readAll();
    return reply;
}

} // namespace

class TestSimWorld : public QObject
{
    Q_OBJECT
private slots:
    void commandReachesBrowse();
};

void TestSimWorld::commandReachesBrowse()
{
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(simulatorPath(), {QStringLiteral("--count"), QString::number(deviceCount), QStringLiteral("--drift"),
                                QStringLiteral("0")});
    QVERIFY(sim.waitForStarted());
    QVERIFY(sim.waitForReadyRead(30000));
    QCOMPARE(sim.readLine(), QByteArray("tesk-sim: 3 devices ready\n"));

    QMap<QString, QStringList> services = browse();
    QCOMPARE(services.size(), deviceCount);
    QSet<QString> addresses;
    for (const QStringList &fields : services)
        addresses << fields[7] + QLatin1Char(':') + fields[8];
    QCOMPARE(addresses.size(), deviceCount);

    // Device 1 starts with its relay off; switching it on must reach the
    // announced TXT without the service going away.
    const QString id = DeviceIdentity::idForIndex(1);
    const QString name = QStringLiteral("norvexa_") + id;
    QVERIFY2(services.value(name).value(9).contains(QStringLiteral("\\\"switch\\\":\\\"off\\\"")),
             qPrintable(services.value(name).join(QLatin1Char(';'))));
    const QByteArray reply = post(services[name][7], quint16(services[name][8].toUInt()), "/zeroconf/switch",
                                  "{\"deviceid\": \"" + id.toLatin1() + "\", \"data\": {\"switch\": \"on\"}}");
    QVERIFY2(reply.endsWith("{\"seq\":2,\"error\":0}"), reply.constData());
    QTRY_VERIFY_WITH_TIMEOUT(browse().value(name).value(9).contains(QStringLiteral("\\\"switch\\\":\\\"on\\\"")), 15000);
    QVERIFY(browse().value(name).value(9).contains(QStringLiteral("\"seq=2\"")));

    ::kill(pid_t(sim.processId()), SIGTERM);
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(browse().isEmpty(), 15000);
}

QTEST_GUILESS_MAIN(TestSimWorld)
#include "tst_simworld.moc"
