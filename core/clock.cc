/*
 * Supplies the current time and converts time points to UTC text and back. currentTime() asks a
 * replaceable source shared by the whole program, so now() follows a test's clock too. The
 * formatters share splitTime() and differ only in layout and in how they treat the fraction;
 * parseTime() checks fixed positions and returns nothing for text that does not fit.
 */
#include "core/clock.h"

#include <ctime>
#include <mutex>

#include "core/calendar.h"

namespace tov {
namespace {

// A static inside the function is built on first use, so it is ready even for callers that run
// during static initialisation.
std::function<TimePoint()>& clockSource() {
  static std::function<TimePoint()> source;
  return source;
}

struct Parts {
  std::tm tm{};
  int64_t nanos = 0;
};

Parts splitTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Division rounds towards zero, so times before 1970 need a borrow: -0.5 s gives 0 s and
  // -500000000 ns, which becomes -1 s and 500000000 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  Parts p;
  p.tm = utcCalendar(static_cast<std::time_t>(secs));
  p.nanos = nanos;
  return p;
}

// `out` is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

TimePoint currentTime() {
  auto& source = clockSource();
  return source ? source() : std::chrono::system_clock::now();
}

void setClockForTest(std::function<TimePoint()> clock) { clockSource() = std::move(clock); }

std::string formatTime(TimePoint t) {
  Parts p = splitTime(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900,
                        p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // Trailing zeros are dropped: 120000000 ns becomes ".12", and a whole second has no fraction.
  if (p.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(p.nanos));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string now() { return formatTime(currentTime()); }

std::string formatTimeSeconds(TimePoint t) {
  Parts p = splitTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}

// Keeps all nine digits, so names with four-digit years have equal length and sort by time.
std::string formatFileTime(TimePoint t) {
  Parts p = splitTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09lld", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                static_cast<long long>(p.nanos));
  return buf;
}

std::optional<TimePoint> parseTime(std::string_view s) {
  int year, mon, day, hour, min, sec;
  // The length check precedes the direct indexing; 20 characters is the shortest form, ending in
  // "Z".
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mon) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &hour) || s[13] != ':' || !digits(s, 14, 2, &min) || s[16] != ':' ||
      !digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table allows 29 days in February; the leap rule then refuses 1900-02-29 but accepts
  // 2000-02-29.
  if (day > kDays[mon - 1] || (mon == 2 && day == 29 && !leap)) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return std::nullopt;
    int v;
    digits(s, start, n, &v);
    nanos = v;
    // Scales to nanoseconds: ".25" gives 25, multiplied by ten seven times to 250000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // The offset is subtracted to reach UTC: 09:00 at "+09:00" (32400 s) is 00:00 UTC.
  int64_t secs = static_cast<int64_t>(fromUtcCalendar(tm)) - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                  std::chrono::nanoseconds(nanos)));
}

}  // namespace tov
