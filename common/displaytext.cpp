/*
 * Replaces characters that could break or reorder a shown line with U+FFFD, walking UTF-16 units
 * and stepping over valid surrogate pairs whole.
 */
#include "displaytext.h"

namespace {

constexpr QChar replacement(0xfffd);

// Characters that steer the direction of the text around them.
bool isDirectionControl(char16_t c)
{
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e)
           || (c >= 0x2066 && c <= 0x2069);
}

bool isUnshowable(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return isDirectionControl(c.unicode());
    }
}

} // namespace

QString DisplayText::plain(const QString &text)
{
    QString shown = text;
    for (int i = 0; i < shown.size(); ++i) {
        const QChar c = shown.at(i);
        // A high surrogate followed by a low one is one character above U+FFFF; both units are
        // skipped, so only lone surrogates reach the replacement below.
        if (c.isHighSurrogate() && i + 1 < shown.size() && shown.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate() || isUnshowable(c))
            shown[i] = replacement;
    }
    return shown;
}
