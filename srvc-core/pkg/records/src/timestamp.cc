/*
 * Builds, reads and writes RFC 3339 times that keep the UTC offset they were given. A time is held
 * as whole UTC seconds, a nanosecond part below one second and the offset, so parsing subtracts
 * the offset from the written clock time and formatting adds it back. Bad text or a bad offset
 * comes back as an error result.
 */
#include "srvc/records/timestamp.h"

#include <cstdio>

namespace srvc::records {
namespace {

using namespace std::chrono;

// Reads exactly n digits and writes *out only on success. Callers ask for at most four digits, so
// the int cannot overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool Expect(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

srvc::base::Result<Timestamp> Timestamp::Make(Nanos instant, seconds offset) {
  // Format writes the offset as hh:mm, so seconds in it would be lost.
  if (offset.count() % 60 != 0 || offset >= hours(24) || offset <= -hours(24)) {
    return srvc::base::Error("time offset must be whole minutes within 24 hours");
  }
  Timestamp t;
  // floor rounds towards the past, which keeps the nanosecond part non-negative: 0.25 s before the
  // epoch becomes second -1 plus 750000000 ns.
  t.seconds_ = floor<seconds>(instant);
  t.nanos_ = static_cast<int32_t>((instant - t.seconds_).count());
  t.offset_ = offset;
  return t;
}

srvc::base::Result<Timestamp> Timestamp::Parse(std::string_view s) {
  auto bad = [&] { return srvc::base::Error("invalid RFC 3339 time \"" + std::string(s) + "\""); };
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || !Expect(s, 4, '-') || !Digits(s, 5, 2, &mo) || !Expect(s, 7, '-') ||
      !Digits(s, 8, 2, &d) || !Expect(s, 10, 'T') || !Digits(s, 11, 2, &h) || !Expect(s, 13, ':') ||
      !Digits(s, 14, 2, &mi) || !Expect(s, 16, ':') || !Digits(s, 17, 2, &sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (Expect(s, pos, '.')) {
    ++pos;
    size_t start = pos;
    // The first fraction digit is worth 100000000 ns, so .5 gives 500000000. After nine digits
    // scale is 0, and further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  seconds offset{0};
  if (Expect(s, pos, 'Z')) {
    ++pos;
  } else if (Expect(s, pos, '+') || Expect(s, pos, '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || !Expect(s, pos + 3, ':') || !Digits(s, pos + 4, 2, &om)) return bad();
    if (oh > 23 || om > 59) return bad();
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  sys_seconds local = sys_days(date) + hours(h) + minutes(mi) + seconds(sec);
  Timestamp t;
  t.seconds_ = local - offset;
  t.nanos_ = static_cast<int32_t>(nanos);
  t.offset_ = offset;
  return t;
}

std::string Timestamp::Format() const {
  sys_seconds local = seconds_ + offset_;
  // Rounding down rather than towards zero keeps the time of day non-negative for dates before
  // 1970.
  auto day_point = floor<days>(local);
  year_month_day date(day_point);
  hh_mm_ss<seconds> tod(local - day_point);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  auto frac = nanos_;
  if (frac != 0) {
    // Nine padded digits are written, then trailing zeros go: 500000000 becomes .5. As the
    // fraction is not zero, the loop stops at a digit before it reaches the dot.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_.count() == 0) {
    out += 'Z';
  } else {
    auto total = offset_.count() / 60;
    char sign = total < 0 ? '-' : '+';
    if (total < 0) total = -total;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
    out += buf;
  }
  return out;
}

}  // namespace srvc::records
