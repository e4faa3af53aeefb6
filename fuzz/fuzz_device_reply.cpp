// A device's reply body, through the result it gives, the command result
// message and the readers' decode of that message.
#include "deviceresult.h"
#include "fuzzcheck.h"

#include <QStringList>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // As the sender takes a reply body.
    const QString reply = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const DeviceResult result = resultOfReply(reply);
    require(result.is_object() || result == 1, "a reply object or the failure result");

    const QString message = resultMessage(QStringLiteral("a1b2c3d4e5"), result);
    const QStringList pieces = message.split(QLatin1Char('\n'));
    require(pieces.size() == 3 && pieces[0] == QLatin1String("a1b2c3d4e5") && pieces[2].isEmpty(),
            "the result on one line");
    for (const QChar c : pieces[1])
        require(c.unicode() >= 0x20 && c.unicode() < 0x7f, "the result in printable ASCII");

    // As the main window and the flash dialog read it back.
    const DeviceResult read = DeviceResult::parse(pieces[1].toStdString(), nullptr, false);
    require(read == result, "the result read back unchanged");
    require(succeeded(read) == succeeded(result), "success read back unchanged");
    return 0;
}
