#pragma once

#include "deviceresult.h"
#include "flashjob.h"

#include <QHash>
#include <QStringList>

#include <functional>
#include <optional>

class DeviceStatusMap;

// One firmware image flashed into a list of devices by the window's own
// flash job, with each device's progress told on one stream and one result
// line per device printed on the other as it ends. A device that did not
// report a result never looks like a success.
class FlashRun
{
public:
    using Printer = std::function<void(const QString &line)>;

    FlashRun(const DeviceStatusMap &map, bool json, Printer print, Printer progress);

    // Flashes `morva.bin`, whose digest is `sha256`, from `pcAddress` and
    // runs the event loop until every device has ended: true when all
    // succeeded. Nothing, with the reason in `why`, when the download
    // server cannot be set up.
    std::optional<bool> run(const QStringList &ids, const QString &pcAddress, const QString &sha256,
                            QString *why);

    // What a result line gives as the device's reply: its final report
    // ({"error": code}), its answer to the unlock when it said no, or the
    // failure result when no usable report came.
    static DeviceResult replyOf(FlashJob::Stage stage, int code, const DeviceResult &unlockReply);
    // A progress line: "ID: downloading 40%", "ID: failed: connection lost".
    static QString progressLine(const QString &id, FlashJob::Stage stage, int percent, int code);

private:
    void onChanged(const QString &id, FlashJob::Stage stage, int percent, int code);

    const DeviceStatusMap &map;
    const bool json;
    const Printer print;
    const Printer progress;
    QHash<QString, DeviceResult> unlockReplies;
    // The last percent told of each device: a line every tenth is enough.
    QHash<QString, int> toldPercent;
    bool allSucceeded = true;
};
