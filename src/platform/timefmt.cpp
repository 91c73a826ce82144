#include "platform/timefmt.h"

#include <cstdio>
#include <ctime>

namespace zolt::platform {
namespace {

struct Split {
  std::tm tm{};
  long long secs = 0;   // since the epoch
  long long nanos = 0;  // fraction of the second
};

// The broken-down local time of one second, kept per thread: console lines and
// replies stamp many times a second, and localtime_r with its formatting costs
// more than the rest of a short request's line.
const std::tm& LocalSecond(long long secs) {
  thread_local long long cached_secs = -1;
  thread_local std::tm cached{};
  if (secs != cached_secs) {
    std::time_t tt = static_cast<std::time_t>(secs);
    localtime_r(&tt, &cached);
    cached_secs = secs;
  }
  return cached;
}

Split Local(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  Split s;
  s.tm = LocalSecond(secs);
  s.secs = secs;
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
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The texts of one second, kept per thread: "Sun, 13 Dec 2026 06:04:02",
// " UTC", and the RFC 3339 date-time and offset ("2026-12-13T06:04:02", "Z").
struct SecondTexts {
  long long secs = -1;
  std::string date_time;
  std::string zone;
  std::string rfc_date_time;
  std::string rfc_offset;
};

std::string OffsetText(long off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return buf;
}

const SecondTexts& Texts(const Split& s) {
  thread_local SecondTexts t;
  if (t.secs != s.secs) {
    char buf[96];
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d", kDays[s.tm.tm_wday], s.tm.tm_mday,
                          kMonths[s.tm.tm_mon], s.tm.tm_year + 1900, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
    t.date_time.assign(buf, static_cast<size_t>(n));
    t.zone = " " + Strf("%Z", s.tm);
    t.rfc_date_time = Strf("%Y-%m-%dT%H:%M:%S", s.tm);
    t.rfc_offset = OffsetText(s.tm.tm_gmtoff);
    t.secs = s.secs;
  }
  return t;
}

void AppendStamp(std::string& out, const Split& s, bool fraction) {
  const SecondTexts& t = Texts(s);
  out += t.date_time;
  if (fraction) {
    // Four digits of the fraction, truncated.
    long long f = s.nanos / 100000;
    char digits[5] = {static_cast<char>('.'), static_cast<char>('0' + f / 1000), static_cast<char>('0' + f / 100 % 10),
                      static_cast<char>('0' + f / 10 % 10), static_cast<char>('0' + f % 10)};
    out.append(digits, 5);
  }
  out += t.zone;
}

}  // namespace

std::string LongStamp(Clock::time_point t) {
  std::string out;
  AppendLongStamp(out, t);
  return out;
}

std::string ShortStamp(Clock::time_point t) {
  std::string out;
  AppendShortStamp(out, t);
  return out;
}

void AppendLongStamp(std::string& out, Clock::time_point t) { AppendStamp(out, Local(t), true); }
void AppendShortStamp(std::string& out, Clock::time_point t) { AppendStamp(out, Local(t), false); }

std::string Rfc3339Nano(Clock::time_point t) {
  std::string out;
  AppendRfc3339Nano(out, t);
  return out;
}

void AppendRfc3339Nano(std::string& out, Clock::time_point t) {
  const Split s = Local(t);
  const SecondTexts& texts = Texts(s);
  out += texts.rfc_date_time;
  if (s.nanos != 0) {
    // Nine digits without the trailing zeros.
    char frac[10] = {'.'};
    long long v = s.nanos;
    for (int i = 9; i >= 1; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  out += texts.rfc_offset;
}

std::string MonthDayYear(Clock::time_point t) { return Strf("%m/%d/%Y", Local(t).tm); }

std::string DateTimeSeconds(Clock::time_point t) { return Strf("%Y-%m-%d %H:%M:%S", Local(t).tm); }

long long NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace zolt::platform
