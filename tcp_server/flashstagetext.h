#pragma once

#include "flashjob.h"

#include <QString>

// How a device's place in a flash job reads, wherever it is shown: the
// fleet table's stage column and tesk-cli's progress lines.
class FlashStageText
{
public:
    // "waiting", "unlocking", "downloading 40%", "succeeded", or
    // "failed: " and the reason.
    static QString of(FlashJob::Stage stage, int percent, int code);
    // The words for a result the device itself reported (1, 404, 406, 409,
    // 410), as the single flash's boxes say them; empty for any other code.
    static QString deviceResult(int code);
};
