/*
 * Converts between wall-clock times and RFC 3339 text, and reads the system clock. Both directions
 * split a time into whole seconds since 1970 and a non-negative nanosecond part, also before 1970.
 * The parser checks fixed positions up to the seconds, then walks the fraction and the offset, and
 * accepts only when nothing is left over.
 */
#include "common/core/time.hpp"

#include <ctime>

namespace qyx::core {

std::string rfc3339_utc(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  long long secs = ns_total / 1'000'000'000;
  long long nanos = ns_total % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder; one second
  // is borrowed: -1 ns becomes second -1 with 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[16];
    if (nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", nanos / 1000);
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    }
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

namespace {
bool digits(std::string_view t, std::size_t at, std::size_t n, int& out) {
  if (at + n > t.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}
}  // namespace

UtcTime utc_now() {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::optional<UtcTime> parse_rfc3339(std::string_view t) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s;
  // The size test comes first to make the direct reads up to t[16] valid: 19 characters through
  // the seconds and at least one for the offset.
  if (t.size() < 20 || !digits(t, 0, 4, y) || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, h) ||
      t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is let through for leap seconds and counts into the next minute, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t start = i;
    long long scale = 100'000'000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // The scale reaches 0 after the ninth digit, so later ones add nothing; ".5" gives
      // 500000000.
      nanos += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  long long offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(t, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (t[i] == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:00:00+03:00 becomes 07:00:00.
  const long long secs = duration_cast<seconds>(sys_days{ymd}.time_since_epoch()).count() + h * 3600LL + mi * 60LL +
                         s - offset;
  return UtcTime{secs, static_cast<std::uint32_t>(nanos)};
}

std::uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string local_time_text(const char* pattern) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit in buf, and the result is then empty.
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace qyx::core
