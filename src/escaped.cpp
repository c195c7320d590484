#include "escaped.h"

#include <cstdio>

namespace {

void append_byte_escape(std::string& out, unsigned char c)
{
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", c);
    out += escape;
}

// The length of the UTF-8 sequence at the start of `text` and its code point; 0 when the
// bytes are no (shortest, in range, non-surrogate) UTF-8.
std::size_t utf8_sequence(std::string_view text, unsigned long& code)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned long least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Characters that move or hide text on a terminal though they are not C0 or C1 controls.
bool invisible_control(unsigned long code)
{
    return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
           code == 0x200E || code == 0x200F || code == 0x061C;
}

}  // namespace

void append_escaped(std::string& out, unsigned long c)
{
    char escape[12];
    switch (c) {
    case '\\':
        out += "\\\\";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    }
    if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
        return;
    }
    if (c < 0x80) {
        std::snprintf(escape, sizeof escape, "\\x%02lx", c);
    } else if (c <= 0xFFFF) {
        std::snprintf(escape, sizeof escape, "\\u%04lx", c);
    } else {
        std::snprintf(escape, sizeof escape, "\\U%08lx", c & 0xFFFFFFFFul);
    }
    out += escape;
}

std::string printable_bytes(std::string_view text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x80) {
            append_byte_escape(out, c);
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

std::string printable_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        const auto c = static_cast<unsigned char>(name[0]);
        if (c < 0x80) {
            append_escaped(out, c);
            name.remove_prefix(1);
            continue;
        }
        unsigned long code = 0;
        const std::size_t length = utf8_sequence(name, code);
        if (length == 0) {
            append_byte_escape(out, c);
            name.remove_prefix(1);
        } else if (invisible_control(code)) {
            append_escaped(out, code);
            name.remove_prefix(length);
        } else {
            out.append(name.substr(0, length));
            name.remove_prefix(length);
        }
    }
    return out;
}
