#include "simdevice.h"

#include "firmwarefetcher.h"
#include "httpconnection.h"
#include "requestrecorder.h"

#include <QRandomGenerator>
#include <QTcpSocket>

#include <cstdio>

namespace {

constexpr int minRssi = -90;
constexpr int maxRssi = -30;
constexpr int flapPresentMs = 10000;
constexpr int flapAbsentMs = 4000;
constexpr int wifiRejoinMs = 3000;
// Lets the reply to a command leave before the device acts on it.
constexpr int afterReplyMs = 300;

QString nextVersion(const QString &version)
{
    QStringList parts = version.split(QLatin1Char('.'));
    parts.last() = QString::number(parts.last().toInt() + 1);
    return parts.join(QLatin1Char('.'));
}

} // namespace

SimDevice::SimDevice(const DeviceIdentity &identity, const FaultSet &faults, RequestRecorder *recorder,
                     QObject *parent)
    : QObject(parent)
    , identity(identity)
    , faults(faults)
    , recorder(recorder)
    , state(DeviceState::initial(identity.index, identity.id))
    , handler(state, identity.address)
{
    connect(&server, &QTcpServer::newConnection, this, &SimDevice::acceptConnections);
}

PublishedService SimDevice::service() const
{
    return {identity.instanceName(), identity.hostName(), identity.address, identity.port, state.txtRecord()};
}

bool SimDevice::goOnline(QString *error)
{
    if (!faults.contains(Fault::Refuse) && !server.listen(identity.address, identity.port)) {
        *error = QStringLiteral("%1:%2: %3").arg(identity.address.toString()).arg(identity.port).arg(server.errorString());
        return false;
    }
    online = true;
    emit presenceChanged(true);
    return true;
}

void SimDevice::goOffline()
{
    server.close();
    online = false;
    emit presenceChanged(false);
}

void SimDevice::returnAfter(int ms)
{
    QTimer::singleShot(ms, this, [this] {
        QString error;
        if (!departed && !online && !goOnline(&error))
            note(QStringLiteral("cannot return: ") + error);
    });
}

void SimDevice::startFaultCycles()
{
    if (faults.contains(Fault::Flap))
        QTimer::singleShot(flapPresentMs, this, &SimDevice::flap);
}

void SimDevice::flap()
{
    // A flash or reboot in progress takes the device off the cycle once.
    if (online && !state.busy) {
        goOffline();
        returnAfter(flapAbsentMs);
    }
    QTimer::singleShot(flapPresentMs + flapAbsentMs, this, &SimDevice::flap);
}

void SimDevice::driftSignal()
{
    static const int steps[] = {-2, -1, 1, 2};
    const int next = qBound(minRssi, state.rssi + steps[QRandomGenerator::global()->bounded(4)], maxRssi);
    if (next == state.rssi)
        return;
    state.rssi = next;
    emit txtChanged(state.txtRecord());
}

void SimDevice::acceptConnections()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        auto *connection = new HttpConnection(socket, this);
        connect(connection, &HttpConnection::requestReceived, this,
                [this, connection](const HttpRequest &request) { handle(connection, request); });
    }
}

void SimDevice::handle(HttpConnection *connection, const HttpRequest &request)
{
    if (recorder)
        recorder->record(identity.id, request);
    if (faults.contains(Fault::Silent))
        return;
    const QString previousSsid = state.ssid;
    const CommandOutcome outcome = handler.handle(request.method, request.path, request.body);
    if (faults.contains(Fault::Slow))
        QTimer::singleShot(slowReplyMs, connection, [this, connection, outcome] { answer(connection, outcome); });
    else
        answer(connection, outcome);

    switch (outcome.effect) {
    case CommandOutcome::Effect::StateChanged:
        emit txtChanged(state.txtRecord());
        break;
    case CommandOutcome::Effect::WifiChanged:
        QTimer::singleShot(afterReplyMs, this, [this, previousSsid] { followWifiChange(previousSsid); });
        break;
    case CommandOutcome::Effect::FlashRequested:
        QTimer::singleShot(afterReplyMs, this, [this, outcome] { startFlash(outcome); });
        break;
    case CommandOutcome::Effect::None:
        break;
    }
}

void SimDevice::answer(HttpConnection *connection, const CommandOutcome &outcome)
{
    if (faults.contains(Fault::NotJson))
        connection->respondRaw("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK");
    else if (faults.contains(Fault::Http500))
        connection->respond(500, outcome.reply);
    else
        connection->respond(outcome.error == 0 ? 200 : outcome.error, outcome.reply);
}

void SimDevice::followWifiChange(const QString &previousSsid)
{
    // The same network again means a reconnect; another one means the
    // device is gone from this LAN for good.
    goOffline();
    emit txtChanged(state.txtRecord());
    if (state.ssid == previousSsid) {
        note(QStringLiteral("rejoins %1").arg(state.ssid));
        returnAfter(wifiRejoinMs);
    } else {
        note(QStringLiteral("left for network \"%1\"").arg(state.ssid));
        departed = true;
    }
}

int SimDevice::forcedFlashResult() const
{
    static const struct {
        Fault fault;
        int result;
    } forced[] = {{Fault::Result404, 404}, {Fault::Result406, 406}, {Fault::Result409, 409}, {Fault::Result410, 410}};
    for (const auto &entry : forced) {
        if (faults.contains(entry.fault))
            return entry.result;
    }
    return -1;
}

void SimDevice::startFlash(const CommandOutcome &outcome)
{
    FirmwareFetcher::Plan plan;
    plan.url = outcome.downloadUrl;
    plan.sha256 = outcome.sha256;
    plan.localAddress = identity.address;
    plan.resetHalfway = faults.contains(Fault::Reset);
    plan.forcedResult = forcedFlashResult();
    auto *fetcher = new FirmwareFetcher(plan, this);
    connect(fetcher, &FirmwareFetcher::finished, this, &SimDevice::finishFlash);
    connect(fetcher, &FirmwareFetcher::finished, fetcher, &QObject::deleteLater);
    note(QStringLiteral("fetching firmware from %1").arg(plan.url.toString()));
    fetcher->start();
}

void SimDevice::finishFlash(int result, bool delivered)
{
    note(QStringLiteral("firmware result %1 %2; rebooting").arg(result).arg(delivered ? "reported" : "not reported"));
    if (result == FirmwareFetcher::resultOk)
        state.fwVersion = nextVersion(state.fwVersion);
    goOffline();
    QTimer::singleShot(rebootMs, this, [this] {
        state.busy = false;
        returnAfter(0);
    });
}

void SimDevice::note(const QString &text) const
{
    std::fprintf(stderr, "tesk-sim: %s: %s\n", qPrintable(identity.id), qPrintable(text));
}
