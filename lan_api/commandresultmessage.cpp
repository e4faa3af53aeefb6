/*
 * Writes and reads what a worker sends its starter: a device's ID and its result as one-line JSON,
 * each ended by LF, and then the bare END text that closes a run.
 */
#include "commandresultmessage.h"

#include "jsonwriter.h"

#include <QStringList>

namespace CommandResultMessage {

QString text(const QString &id, const DeviceResult &result)
{
    return id + QLatin1Char('\n') + QString::fromStdString(writeJson(result)) + QLatin1Char('\n');
}

QString endText()
{
    return QStringLiteral("END");
}

bool isEnd(const QString &text)
{
    return text == QLatin1String("END");
}

Parsed parse(const QString &text)
{
    const QStringList pieces = text.split(QLatin1Char('\n'));
    // A missing piece reads as an empty string, which DeviceResult::parse is given as it stands.
    return {pieces.value(0), DeviceResult::parse(pieces.value(1).toStdString(), nullptr, false)};
}

} // namespace CommandResultMessage
