#pragma once
// Timestamp: an instant together with the UTC offset it was written in, so
// that a time read as "2026-03-01T10:00:00+02:00" is written back the same way.

#include "srvc/base/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace srvc::records {

class Timestamp {
 public:
  using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

  // The Unix epoch in UTC.
  Timestamp() = default;

  // `instant` shown at `offset` east of UTC. Fails unless the offset is whole
  // minutes below 24 hours (RFC 3339 text has no room for seconds).
  static srvc::base::Result<Timestamp> Make(Nanos instant, std::chrono::seconds offset = std::chrono::seconds(0));

  // Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of one or
  // more digits (digits beyond nanoseconds are dropped), then "Z" or
  // "+HH:MM"/"-HH:MM". Upper-case "T" and "Z" only; leap seconds are refused.
  // Every year 0000..9999 is kept exactly, also "0001-01-01T00:00:00Z", which
  // lies outside what a nanosecond count can hold.
  static srvc::base::Result<Timestamp> Parse(std::string_view text);

  // RFC 3339 with the fraction as far as needed (trailing zeros dropped, none
  // for whole seconds) and "Z" for a zero offset.
  std::string Format() const;

  std::chrono::seconds utc_offset() const { return offset_; }

  // Same instant and same offset.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  // The instant: whole seconds since the Unix epoch (UTC) and the nanoseconds
  // within that second (0..999999999).
  std::chrono::sys_seconds seconds_{};
  int32_t nanos_ = 0;
  std::chrono::seconds offset_{0};
};

}  // namespace srvc::records
