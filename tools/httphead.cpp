/*
 * Splits a raw head into a start line and lower-cased field pairs, and parses bounded decimal
 * numbers.
 */
#include "httphead.h"

std::optional<HttpHead> HttpHead::parse(const QByteArray &head)
{
    // Splitting at LF and trimming each part also strips the CR of CRLF endings.
    const QList<QByteArray> lines = head.split('\n');
    HttpHead parsed;
    parsed.startLine = lines.first().trimmed().split(' ');
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon <= 0)
            return std::nullopt;
        parsed.fields.append({lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed()});
    }
    return parsed;
}

std::optional<qint64> HttpHead::wholeNumber(const QByteArray &text)
{
    const QByteArray digits = text.trimmed();
    // At most 15 digits stays far below the qint64 limit, so toLongLong cannot overflow.
    if (digits.isEmpty() || digits.size() > 15)
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return digits.toLongLong();
}
