// Wall-clock time, the program's time text, and a clock tests can replace.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tov {

using TimePoint = std::chrono::system_clock::time_point;

// The current time; tests may replace the source with setClockForTest.
TimePoint currentTime();
// Replaces the clock (nullptr restores the system clock). Not thread-safe
// against concurrent currentTime() calls: set it before the code under test runs.
void setClockForTest(std::function<TimePoint()> clock);

// UTC in RFC 3339 form with up to nine fraction digits, trailing zeros of the
// fraction dropped (none when zero), and "Z".
std::string formatTime(TimePoint t);
// formatTime(currentTime()).
std::string now();
// UTC to the whole second, e.g. 2024-05-01T10:00:00Z.
std::string formatTimeSeconds(TimePoint t);
// UTC as 20240501T100000.000000000 (file names).
std::string formatFileTime(TimePoint t);

// Parses RFC 3339 with an optional fraction and a "Z" or ±hh:mm zone.
std::optional<TimePoint> parseTime(std::string_view s);

}  // namespace tov
