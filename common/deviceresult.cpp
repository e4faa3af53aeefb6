#include "deviceresult.h"

#include "jsonwriter.h"

namespace {

// Device replies are flat; anything nested deeper is no reply of theirs,
// and refusing it keeps every later walk over the reply shallow.
constexpr int maxReplyDepth = 64;

} // namespace

DeviceResult resultOfReply(const QString &text)
{
    bool tooDeep = false;
    const auto guard = [&](int depth, DeviceResult::parse_event_t, DeviceResult &) {
        tooDeep = tooDeep || depth > maxReplyDepth;
        return !tooDeep;
    };
    DeviceResult reply = DeviceResult::parse(text.toStdString(), guard, false);
    if (tooDeep || !reply.is_object())
        return 1;
    return reply;
}

QString resultMessage(const QString &id, const DeviceResult &result)
{
    return id + QLatin1Char('\n') + QString::fromStdString(writeJson(result)) + QLatin1Char('\n');
}

bool succeeded(const DeviceResult &result)
{
    if (!result.is_object())
        return false;
    const auto error = result.find("error");
    return error != result.end() && error->is_number() && *error == 0;
}
