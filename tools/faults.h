#pragma once

#include <QSet>

// Misbehaviour a simulated device can be told to show.
enum class Fault
{
    Slow,      // replies after a delay
    Silent,    // accepts and reads, never answers
    NotJson,   // answers "OK" instead of JSON
    Http500,   // handles the command, but with status 500
    Refuse,    // never listens: connections are refused
    Flap,      // leaves the network and returns, over and over
    Reset,     // resets the download connection half-way through a flash
    Result404, // reports this code after a flash, whatever happened
    Result406,
    Result409,
    Result410,
};

using FaultSet = QSet<Fault>;

inline uint qHash(Fault fault, uint seed = 0)
{
    return ::qHash(static_cast<int>(fault), seed);
}
