/*
 * Builds printable text by appending to one output string. Both printable functions walk their
 * input from the front and hand ASCII to append_escaped. They differ from 0x80 up: printable_bytes
 * escapes byte by byte, while printable_name decodes a sequence and copies it unless
 * invisible_control picks it out.
 */
#include "escaped.h"

#include <cstdio>

#include "utf8.h"

namespace {

void append_byte_escape(std::string& out, unsigned char c)
{
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02x", c);
    out += escape;
}

// Characters that move or hide text on a terminal though they are not C0 or C1 controls.
bool invisible_control(char32_t code)
{
    return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
           code == 0x200E || code == 0x200F || code == 0x061C;
}

}  // namespace

void append_escaped(std::string& out, unsigned long c)
{
    // The longest escape is \U with eight digits: 10 characters and the terminating zero.
    char escape[12];
    switch (c) {
    // Must come before the printable range, which holds 0x5C too; doubled, a real backslash cannot
    // be mistaken for an escape.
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
        // unsigned long may have 64 bits; the mask keeps the number to the eight digits the buffer
        // has room for.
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
        char32_t code = 0;
        const std::size_t length = utf8_sequence(name, code);
        if (length == 0) {
            append_byte_escape(out, c);
            // Drops one byte only, so a valid character right after a stray byte is still decoded.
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
