/*
 * Puts RFC 3339 punctuation into a file-name time, then relies on parseTime() to refuse bad digits
 * and impossible dates before reformatting it.
 */
#include "core/file_time.h"

#include "core/clock.h"

namespace tov {

std::string fileTimeAsRFC3339(std::string_view s) {
  if (s.size() != 25 || s[8] != 'T' || s[15] != '.') return "";
  auto part = [&](size_t at, size_t n) { return std::string(s.substr(at, n)); };
  // The last part takes the point along with its nine digits.
  auto t = parseTime(part(0, 4) + "-" + part(4, 2) + "-" + part(6, 2) + "T" + part(9, 2) + ":" + part(11, 2) + ":" +
                     part(13, 2) + part(15, 10) + "Z");
  return t ? formatTime(*t) : "";
}

}  // namespace tov
