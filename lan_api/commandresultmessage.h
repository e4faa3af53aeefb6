#pragma once

#include "deviceresult.h"

#include <QString>

// What a worker tells its starter: one message per device served, "ID", LF,
// the result as one line of JSON ("1" for the failure result), LF; then
// "END" alone, once, as its last message.
namespace CommandResultMessage {

QString text(const QString &id, const DeviceResult &result);
QString endText();
bool isEnd(const QString &text);

struct Parsed
{
    QString id;
    // What the result text reads as; a discarded value when it is no JSON.
    DeviceResult result;
};

// A device's message: the pieces before the first and second line feed.
Parsed parse(const QString &text);

} // namespace CommandResultMessage
