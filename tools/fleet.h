#pragma once

#include "avahipublisher.h"
#include "requestrecorder.h"
#include "simoptions.h"

#include <QObject>
#include <QTimer>
#include <QVector>

#include <vector>

class SimDevice;

// All simulated devices and their one publisher. Tells once when every
// device is serving and its announcement is established.
class Fleet : public QObject
{
    Q_OBJECT
public:
    explicit Fleet(const SimOptions &options, QObject *parent = nullptr);

    bool start(QString *error);
    // Withdraws every announcement a few at a time, then says stopped.
    void stop();

signals:
    void ready(int count);
    void fatal(const QString &reason);
    void stopped();

private:
    void onEstablished(int index);
    void onFailed(int index, const QString &reason);
    void driftSome();
    void withdrawSome();

    SimOptions options;
    AvahiPublisher publisher;
    RequestRecorder recorder;
    std::vector<SimDevice *> devices;
    QVector<bool> establishedOnce;
    int establishedCount = 0;
    bool isReady = false;
    QTimer driftTimer;
    int driftTick = 0;
    QTimer withdrawTimer;
    int withdrawn = 0;
};
