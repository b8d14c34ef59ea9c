#include "base/time_format.h"

#include <time.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "base/go_format.h"

namespace base {
namespace {

using std::chrono::system_clock;

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t nanos;
  long offsetSeconds;  // east of UTC
};

CivilTime civil(system_clock::time_point t, bool utc) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  if (utc || localtime_r(&tt, &tm) == nullptr) {
    gmtime_r(&tt, &tm);
    tm.tm_gmtoff = 0;
  }
  return {int64_t{tm.tm_year} + 1900,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          nanos,
          tm.tm_gmtoff};
}

void appendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

void appendClock(std::string& out, const CivilTime& c) {
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
}

std::string rfc3339(system_clock::time_point t, bool utc, bool withFraction) {
  const CivilTime c = civil(t, utc);
  std::string out;
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendClock(out, c);
  if (withFraction && c.nanos != 0) {
    std::string fraction = std::to_string(c.nanos);
    fraction.insert(0, 9 - fraction.size(), '0');
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  if (c.offsetSeconds == 0) {
    out += 'Z';
    return out;
  }
  // Offsets are shown in whole minutes; the sign is that of the minutes.
  long minutes = c.offsetSeconds / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  appendPadded(out, minutes / 60, 2);
  out += ':';
  appendPadded(out, minutes % 60, 2);
  return out;
}

// The value of the decimal digits s[pos, pos+len), or nullopt if any is not
// a digit.
std::optional<int> digitsAt(std::string_view s, size_t pos, size_t len) {
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

Error parseError(std::string_view text, std::string_view problem) {
  return Error("parsing time " + goQuote(text) + ": " + std::string(problem));
}

}  // namespace

std::string formatRfc3339(system_clock::time_point t, bool utc) { return rfc3339(t, utc, false); }

std::string formatRfc3339Nano(system_clock::time_point t, bool utc) {
  return rfc3339(t, utc, true);
}

Result<system_clock::time_point> parseRfc3339(std::string_view text) {
  constexpr std::string_view kShape = "not in the form 2006-01-02T15:04:05Z07:00";
  constexpr size_t kDateTimeLength = 19;  // 2006-01-02T15:04:05
  if (text.size() < kDateTimeLength) return std::unexpected(parseError(text, kShape));
  const std::optional<int> year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2),
                           day = digitsAt(text, 8, 2), hour = digitsAt(text, 11, 2),
                           minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::unexpected(parseError(text, kShape));
  }

  if (*month < 1 || *month > 12) return std::unexpected(parseError(text, "month out of range"));
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::unexpected(parseError(text, "day out of range"));
  if (*hour > 23) return std::unexpected(parseError(text, "hour out of range"));
  if (*minute > 59) return std::unexpected(parseError(text, "minute out of range"));
  if (*second > 59) return std::unexpected(parseError(text, "second out of range"));

  std::string_view rest = text.substr(kDateTimeLength);
  int64_t nanos = 0;
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    int64_t scale = 100'000'000;
    for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n) {
      nanos += (rest[n] - '0') * scale;
      scale /= 10;
    }
    rest.remove_prefix(n);
  }

  long offsetSeconds = 0;
  if (rest != "Z") {
    std::optional<int> offHour, offMinute;
    if (rest.size() == 6) offHour = digitsAt(rest, 1, 2), offMinute = digitsAt(rest, 4, 2);
    if (!offHour || !offMinute || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
      return std::unexpected(parseError(text, kShape));
    }
    if (*offHour > 23)
      return std::unexpected(parseError(text, "time zone offset hour out of range"));
    if (*offMinute > 59) {
      return std::unexpected(parseError(text, "time zone offset minute out of range"));
    }
    offsetSeconds = (*offHour * 60L + *offMinute) * 60L;
    if (rest[0] == '-') offsetSeconds = -offsetSeconds;
  }

  // Whole seconds first, checked against what the clock can hold.
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t seconds =
      days * 86400 + *hour * 3600 + *minute * 60 + *second - static_cast<int64_t>(offsetSeconds);
  using Duration = system_clock::duration;
  constexpr int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
  if (seconds > kLimit || seconds < -kLimit) {
    return std::unexpected(parseError(text, "time out of range"));
  }
  return system_clock::time_point(std::chrono::duration_cast<Duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

std::string formatClock(system_clock::time_point t) {
  std::string out;
  appendClock(out, civil(t, false));
  return out;
}

std::string formatLogStamp(system_clock::time_point t) {
  const CivilTime c = civil(t, false);
  std::string out;
  appendPadded(out, c.year, 4);
  out += '/';
  appendPadded(out, c.month, 2);
  out += '/';
  appendPadded(out, c.day, 2);
  out += ' ';
  appendClock(out, c);
  return out;
}

}  // namespace base
