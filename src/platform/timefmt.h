#pragma once
// Local-time stamps in the forms the console, the log file and the info file use.
#include <chrono>
#include <string>

namespace zolt::platform {

using Clock = std::chrono::system_clock;

// "Sun, 13 Dec 2026 06:04:02.1230 UTC": four fraction digits, truncated.
std::string LongStamp(Clock::time_point t = Clock::now());
// "Sun, 13 Dec 2026 06:04:02 UTC".
std::string ShortStamp(Clock::time_point t = Clock::now());
// "2022-11-11T10:00:00.1234567-05:00": up to nine fraction digits, trailing
// zeros dropped, "Z" for a zero offset.
std::string Rfc3339Nano(Clock::time_point t = Clock::now());
// The same texts appended to `out`, for lines and replies written on every
// request (the text of the current second is kept per thread).
void AppendLongStamp(std::string& out, Clock::time_point t = Clock::now());
void AppendShortStamp(std::string& out, Clock::time_point t = Clock::now());
void AppendRfc3339Nano(std::string& out, Clock::time_point t = Clock::now());
// "12/14/2026": the local date as month/day/year.
std::string MonthDayYear(Clock::time_point t = Clock::now());
// "2026-12-14 09:43:26": local date and time to the second, 24-hour clock.
std::string DateTimeSeconds(Clock::time_point t = Clock::now());
// Nanoseconds since the epoch, used to seed clock-seeded generators.
long long NowNanos();

}  // namespace zolt::platform
