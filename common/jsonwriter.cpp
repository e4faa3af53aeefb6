#include "jsonwriter.h"

#include <cstdint>
#include <cstdio>

namespace {

using nlohmann::ordered_json;

void appendEscape(std::string &out, std::uint32_t unit)
{
    char escape[7];
    // Seven bytes hold backslash, u, four hex digits and the NUL; every unit passed here is at
    // most 0xFFFF, so four digits always suffice.
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
    out += escape;
}

void appendCodePoint(std::string &out, std::uint32_t cp)
{
    if (cp > 0xFFFF) {
        // Example: U+1F600 less 0x10000 is 0xF600; the high unit is 0xD800 + 0x3D = 0xD83D and the
        // low one is 0xDC00 + 0x200 = 0xDE00.
        cp -= 0x10000;
        appendEscape(out, 0xD800 + (cp >> 10));
        appendEscape(out, 0xDC00 + (cp & 0x3FF));
        return;
    }
    appendEscape(out, cp);
}

// Decodes one UTF-8 sequence at `i`, advancing `i`. Anything malformed
// yields U+FFFD for its first byte, so the output stays ASCII whatever
// came in.
std::uint32_t nextCodePoint(const std::string &text, std::size_t &i)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    struct Form {
        unsigned char low, high, payload;
        int extra;
        std::uint32_t minimum;
    };
    // Each form gives its lead byte range, the payload bits of the lead, the count of continuation
    // bytes and the smallest code point it may encode; continuation bytes as leads, 0xC0, 0xC1 and
    // 0xF5 and up match no form and become U+FFFD.
    static const Form forms[] = {{0xC2, 0xDF, 0x1F, 1, 0x80}, {0xE0, 0xEF, 0x0F, 2, 0x800},
                                 {0xF0, 0xF4, 0x07, 3, 0x10000}};
    for (const Form &form : forms) {
        if (lead < form.low || lead > form.high)
            continue;
        // A sequence cut off by the end of the text counts as malformed.
        if (i + form.extra >= text.size())
            break;
        std::uint32_t cp = lead & form.payload;
        bool wellFormed = true;
        for (int k = 1; k <= form.extra && wellFormed; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            wellFormed = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        // The minimum refuses overlong forms, such as E0 80 80 decoding to 0; surrogate code
        // points are refused too. On any failure only the lead byte is consumed, so the bytes
        // after it are decoded afresh.
        if (!wellFormed || cp < form.minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            break;
        i += form.extra + 1;
        return cp;
    }
    ++i;
    return 0xFFFD;
}

void appendString(std::string &out, const std::string &text)
{
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            appendCodePoint(out, nextCodePoint(text, i));
            continue;
        }
        ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                appendEscape(out, c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
}

void append(std::string &out, const ordered_json &value)
{
    switch (value.type()) {
    case ordered_json::value_t::object: {
        out += '{';
        const char *separator = "";
        for (const auto &[name, member] : value.items()) {
            out += separator;
            appendString(out, name);
            out += ": ";
            append(out, member);
            separator = ", ";
        }
        out += '}';
        break;
    }
    case ordered_json::value_t::array: {
        out += '[';
        const char *separator = "";
        for (const ordered_json &item : value) {
            out += separator;
            append(out, item);
            separator = ", ";
        }
        out += ']';
        break;
    }
    case ordered_json::value_t::string:
        appendString(out, value.get_ref<const std::string &>());
        break;
    default:
        // Numbers, booleans and null: the library already writes integers
        // plainly and floats as their shortest round-trip text.
        out += value.dump();
    }
}

} // namespace

std::string writeJson(const nlohmann::ordered_json &value)
{
    std::string out;
    append(out, value);
    return out;
}
