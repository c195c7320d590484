/*
 * Turns raw bytes into one line of at most `limit` characters: tabs and line breaks become spaces,
 * and other control characters are dropped without being counted.
 */
#include <string>
#include <string_view>

#include "loaders/picture_metadata.h"
#include "utf8.h"

std::string clean_text(std::string_view raw, std::size_t limit)
{
    std::string text;
    text.reserve(std::min(raw.size(), limit * 4));
    std::size_t characters = 0;
    for (std::size_t at = 0; at < raw.size() && characters < limit;) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(raw.substr(at), code);
        if (length == 0) {
            // Nothing could be decoded here, so one byte is replaced and passed over, which keeps
            // the loop moving.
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
    // Trimming follows the counting, so leading spaces use up part of `limit`.
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

