#include <string>
#include <string_view>

#include "loaders/picture_metadata.h"

namespace {

// The code point at `at` if a valid UTF-8 sequence starts there, and its length; 0 when not.
int utf8_sequence(std::string_view text, std::size_t at, char32_t& code)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    int length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string clean_text(std::string_view raw, std::size_t limit)
{
    std::string text;
    text.reserve(std::min(raw.size(), limit * 4));
    std::size_t characters = 0;
    for (std::size_t at = 0; at < raw.size() && characters < limit;) {
        char32_t code = 0;
        const int length = utf8_sequence(raw, at, code);
        if (length == 0) {
            text += "\uFFFD";
            ++at;
            ++characters;
            continue;
        }
        if (code == '\t' || code == '\n' || code == '\r') {
            text += ' ';
            ++characters;
        } else if (code >= 0x20 && code != 0x7F && !(code >= 0x80 && code <= 0x9F)) {
            text.append(raw.substr(at, length));
            ++characters;
        }
        at += length;
    }
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

