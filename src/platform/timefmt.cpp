#include "platform/timefmt.h"

#include <ctime>
#include <cstdio>

namespace platform {
namespace {

struct Split {
  std::tm tm{};
  long long nanos = 0;  // fraction of the second
};

Split Local(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  Split s;
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &s.tm);
  s.nanos = frac;
  return s;
}

std::string Strf(const char* fmt, const std::tm& tm) {
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// strftime's %a/%b follow the locale; the service always speaks English.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Stamp(const Split& s, bool fraction) {
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d", kDays[s.tm.tm_wday],
                        s.tm.tm_mday, kMonths[s.tm.tm_mon], s.tm.tm_year + 1900, s.tm.tm_hour,
                        s.tm.tm_min, s.tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (fraction) {
    std::snprintf(buf, sizeof buf, ".%04lld", s.nanos / 100000);
    out += buf;
  }
  return out + " " + Strf("%Z", s.tm);
}

}  // namespace

std::string LongStamp(Clock::time_point t) { return Stamp(Local(t), true); }
std::string ShortStamp(Clock::time_point t) { return Stamp(Local(t), false); }

std::string Rfc3339Nano(Clock::time_point t) {
  Split s = Local(t);
  std::string out = Strf("%Y-%m-%dT%H:%M:%S", s.tm);
  if (s.nanos != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09lld", s.nanos);
    std::string frac(buf);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = s.tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string MonthDayYear(Clock::time_point t) { return Strf("%m/%d/%Y", Local(t).tm); }

std::string DateTimeSeconds(Clock::time_point t) { return Strf("%Y-%m-%d %H:%M:%S", Local(t).tm); }

long long NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace platform
