/*
 * Runs one firmware flash over a batch of devices. The constructor builds one Device per ID, with
 * its address and a result timer. start() opens one download server for all their addresses and
 * starts the first devices. Each started device is Unlocking while a command worker runs
 * (onWorker), becomes Downloading on an accepted reply or its first served range (onServer), and
 * then ends in end(), which frees its slot for the next Waiting device. These steps share
 * `running`, `cancelled` and `done`, and checkFinished() emits finished once nothing runs and
 * nothing more can start.
 */
#include "flashjob.h"

#include "commandresultmessage.h"
#include "devicecommand.h"
#include "devicestatusmap.h"
#include "threadforqt.h"

#include <nlohmann/json.hpp>

namespace {

// The whole part of a download state message's value ("76.0" gives 76).
int valueOf(const QString &text)
{
    // Takes the third line and keeps the part before its dot: "get\n\n76.0" gives 76 and
    // "post\n\n404" gives 404. A text with no third line gives 0.
    return text.section(QLatin1Char('\n'), 2, 2).section(QLatin1Char('.'), 0, 0).toInt();
}

// The first line names the event, such as "get", "post", "timeout" or "ERR".
QString kindOf(const QString &text)
{
    return text.section(QLatin1Char('\n'), 0, 0);
}

} // namespace

FlashJob::FlashJob(const DeviceStatusMap &devices, const QStringList &ids, const QString &pcAddress,
                   const QString &sha256, const Options &options, QObject *parent)
    : QObject(parent)
    , statusMap(devices)
    , pcAddress(pcAddress)
    , sha256(sha256)
    , options(options)
{
    // Registered so that Stage can travel through queued signal connections.
    qRegisterMetaType<FlashJob::Stage>();
    for (const QString &id : ids) {
        auto device = std::make_unique<Device>();
        device->id = id;
        // A device missing from the map keeps an empty IP.
        const std::optional<DeviceAddress> address = devices.address(id);
        if (address)
            device->ip = address->ip;
        // Single-shot: each served range restarts it, and end() stops it.
        device->resultTimer.setSingleShot(true);
        Device *raw = device.get();
        // Silent after its last range: it has gone, or it will not say.
        connect(&device->resultTimer, &QTimer::timeout, this,
                [this, raw] { end(*raw, Stage::Failed, raw->whole ? noResult : connectionLost); });
        this->devices.push_back(std::move(device));
    }
}

// A worker still running is left to finish; its result goes nowhere.
FlashJob::~FlashJob()
{
    if (server())
        server()->stop();
}

bool FlashJob::start(QString *why)
{
    // Every device's address goes to the one server, whether or not it is known yet. None of them
    // is served until startDevice() arms it.
    QStringList peers;
    for (const auto &device : devices)
        peers << device->ip;
    std::unique_ptr<SeverThreadForQT> created = SeverThreadForQT::create(pcAddress, peers, why, options.timeouts);
    if (!created)
        return false;
    connect(created.get(), &SeverThreadForQT::peer_state, this, &FlashJob::onServer);
    // The job owns the server from here on. Its peer_state signals, emitted on the server thread,
    // reach onServer on this object's thread.
    serverThread.reset(created.release());
    server()->start();
    // With an empty ID list nothing starts, and checkFinished() emits finished before start()
    // returns true.
    startMore();
    checkFinished();
    return true;
}

FlashJob::Stage FlashJob::stage(const QString &id) const
{
    for (const auto &device : devices) {
        if (device->id == id)
            return device->stage;
    }
    return Stage::Waiting;
}

int FlashJob::port() const
{
    // Returns 0 before start(), or when the server could not be set up.
    return server() ? server()->port() : 0;
}

void FlashJob::cancel()
{
    cancelled = true;
    // If no device is running, the job finishes right here, even though some devices are still
    // waiting.
    checkFinished();
}

void FlashJob::stop()
{
    // Set first so that each end() below starts no waiting device in place of the one it ends.
    cancelled = true;
    for (const auto &device : devices) {
        if (device->stage == Stage::Unlocking || device->stage == Stage::Downloading)
            end(*device, Stage::Failed, connectionLost);
    }
    if (server())
        server()->stop();
    checkFinished();
}

void FlashJob::startMore()
{
    for (const auto &device : devices) {
        // Walks the devices in ID order and stops once `parallel` are running. With parallel 8 and
        // ten IDs, eight start now, and each end() later starts the next Waiting one.
        if (running >= options.parallel || cancelled)
            return;
        if (device->stage == Stage::Waiting)
            startDevice(*device);
    }
}

void FlashJob::startDevice(Device &device)
{
    ++running;
    device.stage = Stage::Unlocking;
    emit deviceChanged(device.id, device.stage, 0, 0);
    // Its connections are served, and its fetch clock runs, from now on.
    server()->arm(device.ip);
    // The command carries the digest, the PC address and the bound port. It goes out only after
    // the device is armed, so a device that fetches right after answering is already served.
    const WorkerTask task{&statusMap, {device.id}, DeviceCommand::firmware,
                          DeviceCommand::firmwareArguments(sha256, pcAddress, port())};
    auto *worker = new ThreadForQT(nullptr, task);
    device.worker.reset(worker);
    // Each Device is its own heap object and stays in `devices` for the job's lifetime, so the
    // captured reference stays valid.
    connect(worker, &ThreadForQT::run_test_Thread, this, [this, &device](const QString &text) { onWorker(device, text); });
    worker->start();
}

void FlashJob::onWorker(Device &device, const QString &text)
{
    // Every text is passed on, even one that arrives after the device has moved past Unlocking.
    emit unlockResult(device.id, text);
    if (device.stage != Stage::Unlocking)
        return;  // the device fetches already, or has ended
    // "END" alone: the device left the list before its turn.
    if (CommandResultMessage::isEnd(text)) {
        end(device, Stage::Failed, noAnswer);
        return;
    }
    const DeviceResult reply = CommandResultMessage::parse(text).result;
    // A reply that is no object has no "error" either.
    const auto error = reply.find("error");
    // Only an integer 0 accepts: {"error":0} does, but {"error":"0"} and {"error":3} do not.
    const bool accepted = error != reply.end() && error->is_number_integer() && *error == 0;
    emit unlockAnswered(device.id, accepted);
    if (!accepted) {
        // An object whose error is missing or non-zero counts as refused. Any other reply counts
        // as no answer.
        end(device, Stage::Failed, reply.is_object() ? unlockRefused : noAnswer);
        return;
    }
    // The device now fetches. Its result timer starts only with the first range it is served.
    device.stage = Stage::Downloading;
    emit deviceChanged(device.id, device.stage, device.percent, 0);
}

void FlashJob::onServer(const QString &peer, const QString &text, bool whole)
{
    Device *match = nullptr;
    // Only a device under way matches, so late messages for an ended device are dropped. If two
    // devices share an address, the last one wins.
    for (const auto &device : devices) {
        if (device->ip == peer && (device->stage == Stage::Unlocking || device->stage == Stage::Downloading))
            match = device.get();
    }
    if (!match)
        return;
    Device &device = *match;
    emit downloadState(device.id, text);
    // Kinds other than the three below, such as "ERR", only reach downloadState and end nothing,
    // since the device may open a new connection and go on.
    const QString kind = kindOf(text);
    // A "get" that comes while the device is still Unlocking also moves it on, and the worker's
    // later reply is then ignored.
    if (kind == QLatin1String("get")) {
        device.fetched = true;
        device.whole = whole;
        device.stage = Stage::Downloading;
        device.percent = qBound(0, valueOf(text), 100);
        device.resultTimer.start(options.resultWait);
        emit deviceChanged(device.id, device.stage, device.percent, 0);
    } else if (kind == QLatin1String("post")) {
        const int code = valueOf(text);
        // Code 0 succeeds. "post\n\n1" (success reported when the last range served was not the
        // file's end) or a device code such as 404 fails with that code.
        end(device, code == 0 ? Stage::Succeeded : Stage::Failed, code);
    } else if (kind == QLatin1String("timeout")) {
        // A time-out before any fetch means no answer; a time-out after one means the connection
        // was lost.
        end(device, Stage::Failed, device.fetched ? connectionLost : noAnswer);
    }
}

void FlashJob::end(Device &device, Stage stage, int code)
{
    // Only a device under way can end. A post arriving after the timer fired, or a second end from
    // stop(), changes nothing, so `running` drops once per device.
    if (device.stage != Stage::Unlocking && device.stage != Stage::Downloading)
        return;
    --running;
    device.resultTimer.stop();
    device.stage = stage;
    if (stage == Stage::Succeeded)
        device.percent = 100;
    emit deviceChanged(device.id, stage, device.percent, code);
    // Frees this slot for the next waiting device before checking whether the job is over.
    startMore();
    checkFinished();
}

void FlashJob::checkFinished()
{
    // `done` makes finished fire only once, and any running device holds it back.
    if (done || running > 0)
        return;
    for (const auto &device : devices) {
        // Waiting devices hold it back only until cancel() or stop().
        if (device->stage == Stage::Waiting && !cancelled)
            return;
    }
    done = true;
    if (server())
        server()->stop();
    emit finished();
}
