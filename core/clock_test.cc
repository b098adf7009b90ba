/*
 * Pins the exact text of time formatting, the instants parsing yields and the inputs it refuses.
 * Nearly all cases use one instant, 1714557600 seconds after the epoch, so expected strings differ
 * only in their fraction. The clock replacement is process-wide state, which the test that sets it
 * also restores.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

namespace tov {
namespace {

// The cast is needed because the system clock's tick may be coarser than a nanosecond, and that
// narrowing does not convert implicitly.
TimePoint at(int64_t seconds, int64_t nanos) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) +
                                                                  std::chrono::nanoseconds(nanos)));
}

TEST(ClockTest, FormatDropsTrailingFractionZeros) {
  const int64_t base = 1714557600;  // 2024-05-01T10:00:00Z
  EXPECT_EQ(formatTime(at(base, 0)), "2024-05-01T10:00:00Z");
  EXPECT_EQ(formatTime(at(base, 123400000)), "2024-05-01T10:00:00.1234Z");
  EXPECT_EQ(formatTime(at(base, 1)), "2024-05-01T10:00:00.000000001Z");
  EXPECT_EQ(formatFileTime(at(base, 5)), "20240501T100000.000000005");
  // The fraction is cut, not rounded: 999999999 ns still gives second 00.
  EXPECT_EQ(formatTimeSeconds(at(base, 999999999)), "2024-05-01T10:00:00Z");
}

TEST(ClockTest, NowUsesInjectedClock) {
  setClockForTest([] { return at(1714557600, 500000000); });
  EXPECT_EQ(now(), "2024-05-01T10:00:00.5Z");
  setClockForTest(nullptr);
  std::string real = now();
  EXPECT_EQ(real.back(), 'Z');
  EXPECT_EQ(real.find(".000Z"), std::string::npos);
}

TEST(ClockTest, ParseAcceptsRfc3339Forms) {
  EXPECT_EQ(parseTime("2024-05-01T10:00:00.5Z"), at(1714557600, 500000000));
  EXPECT_EQ(parseTime("2024-05-01T12:00:00+02:00"), at(1714557600, 0));
  // Refused in turn: no date, no time, no zone, 30 February, a point without digits, a trailing
  // space.
  for (const char* bad : {"yesterday", "2024-05-01", "2024-05-01T10:00:00", "2024-02-30T10:00:00Z",
                          "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Z "}) {
    EXPECT_FALSE(parseTime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tov
