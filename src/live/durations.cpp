/*
 * Turns a written size or interval into whole bytes or milliseconds. Both parsers read a number,
 * then at most one unit letter, and refuse whatever follows it. Both bound the number before
 * scaling it, so a huge input is refused, not wrapped round.
 */
#include "live/durations.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

// The fraction is kept to the millisecond after the unit is applied (0.0015h is 5.4 s).
bool parse_size(const char* text, long long& bytes)
{
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    if (end == text || errno != 0 || number <= 0 || text[0] == '-' || text[0] == '+') {
        return false;
    }
    int shift = 0;
    switch (*end) {
    case '\0':
        break;
    case 'K': case 'k':
        shift = 10;
        break;
    case 'M': case 'm':
        shift = 20;
        break;
    case 'G': case 'g':
        shift = 30;
        break;
    default:
        return false;
    }
    // Nothing may follow the unit: 10KB stops here at the B.
    if (*end != '\0' && end[1] != '\0') {
        return false;
    }
    // With G the shift is 30, so 8589934591G still fits and 8589934592G is refused.
    if (number > (std::numeric_limits<long long>::max() >> shift)) {
        return false;
    }
    bytes = number << shift;
    return true;
}

bool parse_interval(const char* text, long long& ms)
{
    constexpr int kept_fraction_digits = 9;  // a nanosecond of a second, 3.6 us of an hour
    long long whole = 0, fraction = 0, fraction_scale = 1;
    int digits = 0, fraction_digits = 0;
    bool in_fraction = false;
    const char* p = text;
    for (; *p != '\0'; ++p) {
        if (*p == '.' && !in_fraction) {
            in_fraction = true;
        } else if (*p >= '0' && *p <= '9') {
            ++digits;
            if (!in_fraction) {
                whole = whole * 10 + (*p - '0');
                // Checked at each digit, so a long run of digits cannot overflow whole.
                if (whole > longest_interval_ms) {
                    return false;
                }
            } else if (++fraction_digits <= kept_fraction_digits) {
                fraction = fraction * 10 + (*p - '0');
                fraction_scale *= 10;
            }
        } else {
            break;
        }
    }
    long long unit_ms = 1000;
    if (*p != '\0') {
        const char unit = *p++;
        unit_ms = unit == 's' ? 1000 : unit == 'm' ? 60'000 : unit == 'h' ? 3'600'000 : 0;
        if (unit_ms == 0 || *p != '\0') {
            return false;
        }
    }
    // Refuses a lone dot or unit, and bounds the product below: with h, whole may be 1000 at most.
    if (digits == 0 || whole > longest_interval_ms / unit_ms) {
        return false;
    }
    // fraction < 10^9 and unit_ms <= 3.6 * 10^6: the product stays far inside 64 bits.
    ms = whole * unit_ms + fraction * unit_ms / fraction_scale;
    // The fraction can still pass the limit (1000.5h) or round down to nothing (0.0004s gives 0),
    // so the sum is checked again.
    return ms > 0 && ms <= longest_interval_ms;
}
