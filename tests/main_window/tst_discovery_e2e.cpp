// The window against a simulated fleet, through the real avahi-daemon of the
// isolated world: devices appear, a state change reaches the table, a device
// that leaves the network leaves the table, and discovery outlives a restart
// of the daemon.
#include "avahiengine.h"
#include "deviceidentity.h"
#include "mainwindow.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QtTest>

#include <nlohmann/json.hpp>

class DiscoveryEndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void tableFollowsTheFleet();
    void discoveryResumesAfterTheDaemonRestarts();

private:
    void startSim();
    void stopSim();
    int rowOf(const QString &id) const;
    QStringList shownIds() const;
    void post(int index, const QString &path, const nlohmann::ordered_json &data);

    QProcess sim;
    QTableWidget *table = nullptr;
};

void DiscoveryEndToEndTest::init()
{
    startSim();
}

void DiscoveryEndToEndTest::cleanup()
{
    stopSim();
}

void DiscoveryEndToEndTest::startSim()
{
    sim.setProgram(qEnvironmentVariable("TESK_BUILD_DIR") + "/tools/tesk-sim");
    sim.setArguments({"--count", "3", "--drift", "0"});
    sim.start();
    QVERIFY2(sim.waitForStarted(5000), qPrintable(sim.errorString()));
    QElapsedTimer clock;
    clock.start();
    while (!sim.canReadLine() && clock.elapsed() < 30000)
        sim.waitForReadyRead(1000);
    QCOMPARE(QString::fromUtf8(sim.readLine()).trimmed(), QString("tesk-sim: 3 devices ready"));
}

void DiscoveryEndToEndTest::stopSim()
{
    if (sim.state() == QProcess::NotRunning)
        return;
    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
}

int DiscoveryEndToEndTest::rowOf(const QString &id) const
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0) && table->item(row, 0)->text() == id)
            return row;
    }
    return -1;
}

QStringList DiscoveryEndToEndTest::shownIds() const
{
    QStringList ids;
    for (int row = 0; row < table->rowCount(); ++row)
        ids << (table->item(row, 0) ? table->item(row, 0)->text() : QString());
    return ids;
}

// Sends a command the way a device takes it, to simulated device `index`.
void DiscoveryEndToEndTest::post(int index, const QString &path, const nlohmann::ordered_json &data)
{
    const DeviceIdentity device = DeviceIdentity::forIndex(index, QHostAddress("127.0.0.2"), 8081);
    const nlohmann::ordered_json body = {{"deviceid", device.id.toStdString()}, {"data", data}};
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://%1:%2%3")
                                     .arg(device.address.toString()).arg(device.port).arg(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply = network.post(request, QByteArray::fromStdString(body.dump()));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    const auto answer = nlohmann::json::parse(reply->readAll().toStdString(), nullptr, false);
    QVERIFY2(answer.is_object() && answer.value("error", -1) == 0, answer.dump().c_str());
    reply->deleteLater();
}

void DiscoveryEndToEndTest::tableFollowsTheFleet()
{
    MainWindow window(std::make_unique<AvahiEngine>());
    table = window.findChild<QTableWidget *>("tableWidget");

    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 3, 15000);
    QStringList fleet;
    for (int index = 0; index < 3; ++index)
        fleet << DeviceIdentity::idForIndex(index);
    QStringList shown = shownIds();
    QCOMPARE(QSet<QString>(shown.begin(), shown.end()), QSet<QString>(fleet.begin(), fleet.end()));

    // Switching device 1 changes its TXT record in place; the next passes
    // show it, and its row stays where it was.
    const int row = rowOf(fleet[1]);
    const bool wasOn = table->item(row, 2)->data(Qt::BackgroundRole).isValid();
    post(1, "/zeroconf/switch", {{"switch", wasOn ? "off" : "on"}});
    QTRY_COMPARE_WITH_TIMEOUT(table->item(row, 3)->data(Qt::BackgroundRole).isValid(), wasOn, 5000);
    QCOMPARE(table->item(row, 2)->data(Qt::BackgroundRole).isValid(), !wasOn);
    QCOMPARE(shownIds(), shown);

    // Device 0 joins another network and so leaves this one.
    post(0, "/zeroconf/wifi", {{"ssid", "elsewhere"}, {"password", "secret"}});
    shown.removeOne(fleet[0]);
    QTRY_COMPARE_WITH_TIMEOUT(shownIds(), shown, 15000);
}

void DiscoveryEndToEndTest::discoveryResumesAfterTheDaemonRestarts()
{
    MainWindow window(std::make_unique<AvahiEngine>());
    table = window.findChild<QTableWidget *>("tableWidget");
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 3, 15000);
    QCOMPARE(window.statusBar()->currentMessage(), QString());

    QFile pidFile("/run/avahi-daemon/pid");
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const qint64 daemon = pidFile.readAll().trimmed().toLongLong();
    QVERIFY(daemon > 1);
    QVERIFY(QProcess::execute("kill", {QString::number(daemon)}) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(!window.statusBar()->currentMessage().isEmpty(), 5000);

    // The simulator ends with its daemon; the fleet returns with both.
    stopSim();
    // The window learns of the loss as the daemon leaves the bus, before it
    // has ended; a new one started meanwhile would find it still running.
    QTRY_VERIFY_WITH_TIMEOUT(!pidFile.exists(), 10000);
    QCOMPARE(QProcess::execute("/bin/sh", {"-c", qEnvironmentVariable("TESK_WORLD_AVAHI_CMD")}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(), QString(), 10000);
    // Devices that did not come back with the daemon leave the table once
    // the new browse has shown them missing.
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 0, 30000);
    startSim();
    QTRY_COMPARE_WITH_TIMEOUT(table->rowCount(), 3, 15000);
}

QTEST_MAIN(DiscoveryEndToEndTest)
#include "tst_discovery_e2e.moc"
