#pragma once

#include <QString>

#include <nlohmann/json.hpp>

// An inching duration as the user enters it (minutes, seconds and an extra
// half second) and as a device stores it (whole milliseconds).
namespace InchingDuration {

// Durations that a device takes: 500 to 3599500 milliseconds.
constexpr int minimum = 500;
constexpr int maximum = 3599500;
// Durations go in steps of half a second.
constexpr int step = 500;
// What a batch sends with inching off: no duration is read then.
constexpr int offWidth = minimum;

// The duration in milliseconds that the two fields give, or 0 when either
// field is empty or holds anything but ASCII digits, or when the total lies
// outside minimum..maximum. Fields are not limited one by one: 0 minutes
// and 90 seconds are 90000. Digit strings of any length never wrap.
int fromFields(const QString &minutes, const QString &seconds, bool halfSecond);

// A duration typed in milliseconds, under the same rules: ASCII digits
// only, a whole number of steps from minimum to maximum; else 0.
int fromMilliseconds(const QString &text);

// A stored width split for the fields: what is left below a whole or half
// second is dropped (1234 shows as 0 minutes, 1 second, no half second).
struct Fields
{
    qint64 minutes = 0;
    qint64 seconds = 0;
    bool halfSecond = false;
};

// The device reports the width as any JSON value; anything but a whole
// number of at least 0 shows as 0 minutes, 0 seconds.
Fields split(const nlohmann::ordered_json &width);

} // namespace InchingDuration
