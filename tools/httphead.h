#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <optional>

// The head of one HTTP message, as a simulated device reads it on either
// side (a request to its server, a reply to its download client).
struct HttpHead
{
    QList<QByteArray> startLine;                 // split at blanks
    QList<QPair<QByteArray, QByteArray>> fields; // lower-case name, trimmed value

    // Nothing when a field line has no name before a colon.
    static std::optional<HttpHead> parse(const QByteArray &head);
    // Decimal digits only, at most 15 of them, blanks around ignored.
    static std::optional<qint64> wholeNumber(const QByteArray &text);
};
