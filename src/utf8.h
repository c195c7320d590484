#pragma once
// UTF-8 read one character at a time, strictly: the shortest form, in range, no surrogates.

#include <cstddef>
#include <string_view>

// The code point of the sequence that starts `text`, and its length in bytes; 0 (and `code`
// unspecified) when the bytes there are no valid UTF-8 or `text` is empty.
std::size_t utf8_sequence(std::string_view text, char32_t& code);
