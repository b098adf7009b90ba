// Calendar conversions of the C library, in the form every system offers.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace tov {

// The UTC and the local calendar time of `t`.
std::tm utcCalendar(std::time_t t);
std::tm localCalendar(std::time_t t);
// The inverse of utcCalendar (fields out of range are normalised).
std::time_t fromUtcCalendar(std::tm tm);

// `t` as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), and back; the
// parse takes only that form, whole.
std::string httpDate(std::time_t t);
std::optional<std::time_t> parseHttpDate(const std::string& s);

}  // namespace tov
