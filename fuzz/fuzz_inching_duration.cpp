// The inching fields as typed (minutes, seconds, half second) and a width
// as a device reports it, through their conversions.
#include "fuzzcheck.h"
#include "inchingduration.h"

#include <QList>

#include <cstdint>
#include <optional>

namespace {

// The rule worked out plainly: digits only, and a total within the range.
// Nothing when a field is too long to count here without overflow.
std::optional<int> expectedTotal(const QString &minutes, const QString &seconds, bool half)
{
    if (minutes.size() > 12 || seconds.size() > 12)
        return std::nullopt;
    qint64 total = half ? 500 : 0;
    for (const auto &[field, unit] : {std::pair{&minutes, 60000}, std::pair{&seconds, 1000}}) {
        if (field->isEmpty())
            return 0;
        qint64 value = 0;
        for (const QChar c : *field) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return 0;
            value = value * 10 + (c.unicode() - '0');
        }
        total += value * unit;
    }
    return total >= InchingDuration::minimum && total <= InchingDuration::maximum ? int(total) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // minutes NUL seconds NUL half-second flag NUL a width as JSON text
    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char *>(data), int(size)).split('\0');
    if (parts.size() < 3)
        return 0;
    const QString minutes = QString::fromUtf8(parts[0]);
    const QString seconds = QString::fromUtf8(parts[1]);
    const bool half = parts[2] == "1";
    const int total = InchingDuration::fromFields(minutes, seconds, half);
    require(total == 0 || (total >= InchingDuration::minimum && total <= InchingDuration::maximum && total % 500 == 0),
            "a valid total or 0");
    if (const std::optional<int> expected = expectedTotal(minutes, seconds, half))
        require(total == *expected, "the total as the rule gives it");

    if (parts.size() < 4)
        return 0;
    const nlohmann::ordered_json width = nlohmann::ordered_json::parse(parts[3].toStdString(), nullptr, false);
    const InchingDuration::Fields fields = InchingDuration::split(width);
    require(fields.minutes >= 0 && fields.seconds >= 0 && fields.seconds < 60, "fields in range");
    // A width that the fields can show comes back from them as it was.
    if (width.is_number_integer() && width.get<qint64>() >= 0 && width.get<qint64>() <= InchingDuration::maximum
        && width.get<qint64>() % 500 == 0) {
        const int back = InchingDuration::fromFields(QString::number(fields.minutes), QString::number(fields.seconds),
                                                     fields.halfSecond);
        require(back == (width.get<qint64>() >= InchingDuration::minimum ? int(width.get<qint64>()) : 0),
                "split and joined again");
    }
    return 0;
}
