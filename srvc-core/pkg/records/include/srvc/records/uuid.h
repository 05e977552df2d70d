#pragma once
// UUID: the 16-byte identifier of users, workspaces, groups, objects, documents,
// events and invites.
//
// Text is always printed in the 36-character lower-case form; Parse accepts
// the forms the backend and local clients are known to send (see Parse).

#include "srvc/base/error.h"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace srvc::records {

class UUID {
 public:
  using Bytes = std::array<uint8_t, 16>;

  // The zero UUID, "00000000-0000-0000-0000-000000000000".
  constexpr UUID() = default;
  constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  // Accepts, with hexadecimal digits in either case:
  //   36 characters  xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
  //   38 characters  the same with one character before and after it; the two
  //                  outer characters are not checked (meant for braces)
  //   45 characters  "urn:uuid:" in any case, then the 36-character form
  //   32 characters  the hexadecimal digits without hyphens
  // Fails with exactly "invalid UUID length: <n>" (n in bytes),
  // "invalid urn prefix: <first nine bytes in double quotes, with quotes,
  // backslashes, control characters and invalid bytes escaped>" or
  // "invalid UUID format".
  static srvc::base::Result<UUID> Parse(std::string_view text);

  // A random (version 4, RFC 4122 variant) UUID from the system's
  // cryptographic random source. Throws std::runtime_error when that source
  // fails: ids must never be guessable or repeat, so there is no fallback.
  static UUID New();

  // The 36-character lower-case form.
  std::string String() const;

  const Bytes& bytes() const { return bytes_; }
  bool IsZero() const { return *this == UUID(); }

  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;
  friend constexpr bool operator==(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace srvc::records

template <>
struct std::hash<srvc::records::UUID> {
  size_t operator()(const srvc::records::UUID& id) const noexcept;
};
