#pragma once
// Local-time stamps in the forms the console, the log file and the info file use.
#include <chrono>
#include <string>

namespace platform {

using Clock = std::chrono::system_clock;

// "Sun, 13 Dec 2026 06:04:02.1230 UTC": four fraction digits, truncated.
std::string LongStamp(Clock::time_point t = Clock::now());
// "Sun, 13 Dec 2026 06:04:02 UTC".
std::string ShortStamp(Clock::time_point t = Clock::now());
// "2022-11-11T10:00:00.1234567-05:00": up to nine fraction digits, trailing
// zeros dropped, "Z" for a zero offset.
std::string Rfc3339Nano(Clock::time_point t = Clock::now());
// Nanoseconds since the epoch, used to seed clock-seeded generators.
long long NowNanos();

}  // namespace platform
