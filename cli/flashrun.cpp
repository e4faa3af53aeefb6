/*
 * Drives a FlashJob through a local event loop. Unlock answers are stored per device, and stage
 * changes become progress lines, with downloading cut to one line per ten percent. When a device
 * ends, one result line is printed and the outcome is folded into the overall flag. The loop quits
 * on the job's finished signal.
 */
#include "flashrun.h"

#include "cliformat.h"
#include "commandresultmessage.h"
#include "flashstagetext.h"

#include <QEventLoop>

namespace {

constexpr int percentStep = 10;

} // namespace

FlashRun::FlashRun(const DeviceStatusMap &map, bool json, Printer print, Printer progress)
    : map(map), json(json), print(std::move(print)), progress(std::move(progress))
{
}

std::optional<bool> FlashRun::run(const QStringList &ids, const QString &pcAddress, const QString &sha256,
                                  QString *why)
{
    FlashJob job(map, ids, pcAddress, sha256);
    QEventLoop loop;
    QObject::connect(&job, &FlashJob::unlockResult, &loop, [this](const QString &id, const QString &text) {
        if (!CommandResultMessage::isEnd(text))
            unlockReplies[id] = CommandResultMessage::parse(text).result;
    });
    QObject::connect(&job, &FlashJob::deviceChanged, &loop,
                     [this](const QString &id, FlashJob::Stage stage, int percent, int code) {
                         onChanged(id, stage, percent, code);
                     });
    QObject::connect(&job, &FlashJob::finished, &loop, &QEventLoop::quit);
    if (!job.start(why))
        return std::nullopt;
    progress(QStringLiteral("serving morva.bin from %1 port %2").arg(pcAddress).arg(job.port()));
    // A quit that comes before exec would be lost, so the loop only runs while the job is still
    // going.
    if (!job.isFinished())
        loop.exec();
    return allSucceeded;
}

void FlashRun::onChanged(const QString &id, FlashJob::Stage stage, int percent, int code)
{
    using Stage = FlashJob::Stage;
    const bool ended = stage == Stage::Succeeded || stage == Stage::Failed;
    if (stage == Stage::Downloading) {
        const auto told = toldPercent.constFind(id);
        // With percentStep 10: after 40 is told, 41 to 49 are skipped and 50 is told; 100 is
        // always told, so the end of a download shows.
        if (told != toldPercent.constEnd() && percent < *told + percentStep && percent < 100)
            return;
        toldPercent[id] = percent;
    }
    progress(progressLine(id, stage, percent, code));
    if (!ended)
        return;
    allSucceeded = allSucceeded && stage == Stage::Succeeded;
    print(CliFormat::resultLine(id, replyOf(stage, code, unlockReplies.value(id, DeviceResult(1))), json));
}

DeviceResult FlashRun::replyOf(FlashJob::Stage stage, int code, const DeviceResult &unlockReply)
{
    // A non-negative code is the device's own final report, given as {"error": code}; success
    // always gives error 0.
    if (stage == FlashJob::Stage::Succeeded || code >= 0)
        return DeviceResult{{"error", stage == FlashJob::Stage::Succeeded ? 0 : code}};
    // Only a refused unlock gives the device's stored answer; any other negative code means no
    // usable report came.
    if (code == FlashJob::unlockRefused)
        return unlockReply;
    return DeviceResult(1);
}

QString FlashRun::progressLine(const QString &id, FlashJob::Stage stage, int percent, int code)
{
    return id + QStringLiteral(": ") + FlashStageText::of(stage, percent, code);
}
