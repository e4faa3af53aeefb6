#include "inchingduration.h"

#include <algorithm>
#include <optional>

namespace InchingDuration {

namespace {

// No field at or above this value can be part of a valid total, so a
// field's value may stop growing here: this keeps long digit strings from
// overflowing while leaving every valid total exact.
constexpr qint64 fieldCeiling = maximum + 1;

std::optional<qint64> digitsValue(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : text) {
        // ASCII only: other scripts' digits (full-width ones included) are
        // refused like any other character, not read as numbers.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = std::min(value * 10 + (c.unicode() - '0'), fieldCeiling);
    }
    return value;
}

} // namespace

int fromFields(const QString &minutes, const QString &seconds, bool halfSecond)
{
    const std::optional<qint64> m = digitsValue(minutes);
    const std::optional<qint64> s = digitsValue(seconds);
    if (!m || !s)
        return 0;
    const qint64 total = *m * 60000 + *s * 1000 + (halfSecond ? 500 : 0);
    return total >= minimum && total <= maximum ? int(total) : 0;
}

int fromMilliseconds(const QString &text)
{
    const std::optional<qint64> total = digitsValue(text);
    return total && *total >= minimum && *total <= maximum && *total % step == 0 ? int(*total) : 0;
}

Fields split(const nlohmann::ordered_json &width)
{
    quint64 w = 0;
    if (width.is_number_unsigned())
        w = width.get<quint64>();
    else if (width.is_number_integer() && width.get<qint64>() >= 0)
        w = quint64(width.get<qint64>());
    return {qint64(w / 60000), qint64(w % 60000 / 1000), w % 1000 == 500};
}

} // namespace InchingDuration
