#pragma once

#include "severthreadforqt.h"
#include "threadowner.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

class DeviceStatusMap;

// How a flash job paces its devices and how long it waits for them.
struct FlashJobOptions
{
    int parallel = 8;
    ServerTimeouts timeouts;
    // A device that fetched and has not reported within this time of its
    // last served range ends as `noResult`.
    std::chrono::milliseconds resultWait{180000};
};

// One firmware image flashed into a list of devices, without widgets. Each
// device in turn, at most `parallel` at a time, is unlocked and told where
// to fetch (command 9 through a command worker, logged as any command),
// fetches the working copy `morva.bin` from the one download server of the
// job, which serves each device only from its own address, and reports
// its result. A failing device never holds up the others.
//
// Use: build it once `morva.bin` and its digest are made, connect the
// signals, start(); it ends with `finished`. cancel() stops new starts,
// stop() stops serving at once. Everything runs on the interface thread.
class FlashJob : public QObject
{
    Q_OBJECT

public:
    enum class Stage { Waiting, Unlocking, Downloading, Succeeded, Failed };

    // Why a device failed, beside its own result codes (1, 404, 406, 409,
    // 410, as the download server passes them on).
    static constexpr int unlockRefused = -1;   // the device said no to command 9
    static constexpr int noAnswer = -2;        // no reply, or it never fetched
    static constexpr int connectionLost = -3;  // gone in the middle of its download
    static constexpr int noResult = -4;        // fetched, but never reported

    using Options = FlashJobOptions;

    // `devices` is read for each device's address when its turn comes;
    // `ids` in the order they are to go; `pcAddress` is where the devices
    // fetch from; `sha256` is the digest of `morva.bin`.
    FlashJob(const DeviceStatusMap &devices, const QStringList &ids, const QString &pcAddress,
             const QString &sha256, const Options &options = Options(), QObject *parent = nullptr);
    ~FlashJob() override;

    // Sets up the server on the first free port and starts the first
    // devices; false, with the reason, when the server cannot be set up.
    bool start(QString *why);
    int port() const;
    // A device's stage now; `Waiting` for an ID the job does not hold.
    Stage stage(const QString &id) const;
    // Starts no further device; those under way go on to their end.
    void cancel();
    // Stops serving now: devices still under way end as `connectionLost`.
    void stop();
    bool isFinished() const { return done; }

signals:
    // Each change of a device: its stage, its percent while it downloads
    // (100 once it succeeded) and, when it failed, the reason code.
    void deviceChanged(const QString &id, FlashJob::Stage stage, int percent, int code);
    // A device's answer to command 9, once it came: whether it took the
    // flash. "END" alone, for a device gone before its turn, is no answer.
    void unlockAnswered(const QString &id, bool accepted);
    // The texts that a single device's flash dialog shows as before: the
    // worker's result messages and the download state messages.
    void unlockResult(const QString &id, const QString &text);
    void downloadState(const QString &id, const QString &text);
    // Every started device has ended and nothing more will start.
    void finished();

private:
    struct Device
    {
        QString id;
        QString ip;
        Stage stage = Stage::Waiting;
        int percent = 0;
        bool fetched = false;
        bool whole = false;  // the latest range served ended at the last byte
        ThreadOwner worker;
        QTimer resultTimer;
    };

    void startMore();
    void startDevice(Device &device);
    void onWorker(Device &device, const QString &text);
    void onServer(const QString &peer, const QString &text, bool whole);
    void end(Device &device, Stage stage, int code);
    void checkFinished();
    SeverThreadForQT *server() const { return serverThread.as<SeverThreadForQT>(); }

    const DeviceStatusMap &statusMap;
    const QString pcAddress;
    const QString sha256;
    const Options options;
    std::vector<std::unique_ptr<Device>> devices;
    ThreadOwner serverThread;
    int running = 0;
    bool cancelled = false;
    bool done = false;
};

Q_DECLARE_METATYPE(FlashJob::Stage)
