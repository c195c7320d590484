#pragma once
// Texts with values in them: "CPU {cpu.percent:.0f} %", "{time:%H:%M}", "{memory.used:size}".
// `{{` and `}}` are braces. A template is checked once, when the theme is read, and expanded at
// every drawing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/values.h"

enum class ValueFormat {
    plain,     // a number as it is (whole, or one decimal), a text as it is
    pattern,      // an fmt format: ".0f", ">5.1f"
    size,      // bytes: "3.2 GiB"
    rate,      // bytes a second: "1.4 MB/s"
    duration,  // seconds: "3 d 4 h"
    clock,     // `time` only: a strftime pattern ("%H:%M")
};

struct TemplatePiece {
    std::string literal;  // text before the value; braces already undoubled
    std::string name;     // empty for the literal that ends the template
    ValueFormat format = ValueFormat::plain;
    std::string pattern;     // the fmt pattern or the strftime pattern
};

struct TextTemplate {
    std::vector<TemplatePiece> pieces;
};

// Nothing when `text` is not a template: `error` says why and `error_column` where (counted in
// characters from 1 at the template's first).
std::optional<TextTemplate> parse_text_template(std::string_view text,
                                                const ValueDeclarations& declarations,
                                                std::string& error, std::size_t& error_column);

// The names of the values a template takes, each once.
std::vector<std::string> template_value_names(const TextTemplate& text_template);

// The text with the sampler's values; a value not readable is "–".
std::string expand_text(const TextTemplate& text_template, const ValueSampler& sampler);

// The formats on their own, for widgets that show a value without a template.
std::string format_size(double bytes);
std::string format_rate(double bytes_a_second);
std::string format_duration(double seconds);
