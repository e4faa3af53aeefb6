#pragma once

#include "avahipublisher.h"
#include "commandhandler.h"
#include "deviceidentity.h"
#include "devicestate.h"
#include "faults.h"

#include <QObject>
#include <QTcpServer>
#include <QTimer>

class HttpConnection;
class RequestRecorder;
struct HttpRequest;

// One simulated device: its HTTP server, its state, its faults, its
// firmware updates. It announces itself through signals, so it runs the
// same with or without an mDNS daemon behind it.
class SimDevice : public QObject
{
    Q_OBJECT
public:
    SimDevice(const DeviceIdentity &identity, const FaultSet &faults, RequestRecorder *recorder,
              QObject *parent = nullptr);

    const DeviceIdentity &deviceIdentity() const { return identity; }
    const DeviceState &currentState() const { return state; }
    PublishedService service() const;

    // Starts serving and announces the device.
    bool goOnline(QString *error);
    // Starts the faults that run on their own, such as leaving and returning.
    void startFaultCycles();
    // Moves the signal strength by 1 or 2 within -90..-30.
    void driftSignal();

    static constexpr int slowReplyMs = 2000;
    static constexpr int rebootMs = 2000;

signals:
    void txtChanged(const QList<QByteArray> &txt);
    void presenceChanged(bool present);

private:
    void acceptConnections();
    void handle(HttpConnection *connection, const HttpRequest &request);
    void answer(HttpConnection *connection, const CommandOutcome &outcome);
    void followWifiChange(const QString &previousSsid);
    void startFlash(const CommandOutcome &outcome);
    void finishFlash(int result, bool delivered);
    void goOffline();
    void returnAfter(int ms);
    void flap();
    int forcedFlashResult() const;
    void note(const QString &text) const;

    DeviceIdentity identity;
    FaultSet faults;
    RequestRecorder *recorder;
    DeviceState state;
    CommandHandler handler;
    QTcpServer server;
    bool online = false;
    bool departed = false;  // joined another network for good
};
