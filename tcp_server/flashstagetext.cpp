/*
 * Turns a device's stage, percent and failure code into one line of text. For Failed, the code is
 * first looked up among the device's own results, then among the job's negative reason codes, and
 * if neither table has it the bare number is shown.
 */
#include "flashstagetext.h"

QString FlashStageText::of(FlashJob::Stage stage, int percent, int code)
{
    switch (stage) {
    case FlashJob::Stage::Waiting:
        return QStringLiteral("waiting");
    case FlashJob::Stage::Unlocking:
        return QStringLiteral("unlocking");
    case FlashJob::Stage::Downloading:
        return QStringLiteral("downloading %1%").arg(percent);
    case FlashJob::Stage::Succeeded:
        return QStringLiteral("succeeded");
    case FlashJob::Stage::Failed:
        break;
    }
    static const struct {
        int code;
        const char *text;
    } jobReasons[] = {
        {FlashJob::unlockRefused, "unlock refused"},
        {FlashJob::noAnswer, "no answer"},
        {FlashJob::connectionLost, "connection lost"},
        {FlashJob::noResult, "no result"},
    };
    // The two tables share no code: 404 gives "failed: Data download error 404！", -3 gives
    // "failed: connection lost", and 7 gives "failed: 7".
    QString reason = deviceResult(code);
    for (const auto &jobReason : jobReasons) {
        if (jobReason.code == code)
            reason = QString::fromUtf8(jobReason.text);
    }
    return QStringLiteral("failed: ") + (reason.isEmpty() ? QString::number(code) : reason);
}

QString FlashStageText::deviceResult(int code)
{
    static const struct {
        int code;
        const char *text;
    } results[] = {
        {1, "Please wait for the device to restart！"},
        {404, "Data download error 404！"},
        {406, "Upgrade failed！"},
        {409, "Data verification failed！"},
        {410, "Device error！"},
    };
    for (const auto &result : results) {
        if (result.code == code)
            return QString::fromUtf8(result.text);
    }
    // Empty tells of() to fall back to the number.
    return QString();
}
