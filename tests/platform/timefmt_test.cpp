// The two console time forms and the RFC 3339 creation time, in fixed zones.
#include "platform/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace zolt;

namespace {

using platform::Clock;

// Runs the test body with TZ set, restoring the previous zone afterwards.
class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2026-12-13 06:04:02 UTC plus `nanos`.
Clock::time_point At(long long nanos) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1797141842) + std::chrono::nanoseconds(nanos)));
}

TEST(TimeStamps, LongAndShortForms) {
  Zone z("UTC");
  struct Case {
    long long nanos;
    const char* long_form;
  } cases[] = {
      {123000000, "Sun, 13 Dec 2026 06:04:02.1230 UTC"},
      {0, "Sun, 13 Dec 2026 06:04:02.0000 UTC"},          // four digits also for a zero fraction
      {123499999, "Sun, 13 Dec 2026 06:04:02.1234 UTC"},  // truncated, not rounded
      {999999999, "Sun, 13 Dec 2026 06:04:02.9999 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::LongStamp(At(c.nanos)), c.long_form);
    EXPECT_EQ(platform::ShortStamp(At(c.nanos)), "Sun, 13 Dec 2026 06:04:02 UTC");
  }
}

TEST(TimeStamps, LocalZoneAbbreviationAndDayPadding) {
  Zone z("EST5");
  // 2026-01-05 01:02:03 local (06:02:03 UTC).
  auto t = Clock::time_point(std::chrono::seconds(1767592923));
  EXPECT_EQ(platform::ShortStamp(t), "Mon, 05 Jan 2026 01:02:03 EST");
  EXPECT_EQ(platform::Rfc3339Nano(t + std::chrono::nanoseconds(123456700)), "2026-01-05T01:02:03.1234567-05:00");
  EXPECT_EQ(platform::Rfc3339Nano(t), "2026-01-05T01:02:03-05:00");
}

TEST(TimeStamps, Rfc3339InUtc) {
  Zone z("UTC");
  EXPECT_EQ(platform::Rfc3339Nano(At(100000000)), "2026-12-13T06:04:02.1Z");
  EXPECT_EQ(platform::Rfc3339Nano(At(1)), "2026-12-13T06:04:02.000000001Z");
}

}  // namespace

namespace {

TEST(TimeStamps, DateFormsUseTheLocalDay) {
  Zone z("EST5");
  // 2026-01-05 01:02:03 local; 2026-01-04 23:30:00 local an hour and a half earlier.
  auto t = Clock::time_point(std::chrono::seconds(1767592923));
  EXPECT_EQ(platform::MonthDayYear(t), "01/05/2026");
  EXPECT_EQ(platform::DateTimeSeconds(t + std::chrono::milliseconds(999)), "2026-01-05 01:02:03");
  EXPECT_EQ(platform::MonthDayYear(t - std::chrono::seconds(5523)), "01/04/2026");
  EXPECT_EQ(platform::DateTimeSeconds(t + std::chrono::hours(13)), "2026-01-05 14:02:03");
}

}  // namespace
