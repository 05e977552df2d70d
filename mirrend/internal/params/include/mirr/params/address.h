#pragma once
// The one reading of a "host:port" address, shared by the command line, the
// server and the reader of the info socket.
//
// A host is empty (every interface), a host name, an IPv4 literal, or an IPv6
// literal in brackets ("[::1]:5000"). A port is 0..65535 written in decimal
// digits only: no sign, no blank, nothing that a wider integer would first
// read and then cut to 16 bits.

#include "srvc/base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace mirr::params {

enum class HostForm {
  kAny,        // empty, a name, or a literal IP
  kLiteralIP,  // an IPv4 literal or a bracketed IPv6 literal, nothing else
};

enum class AddressFault {
  kNone,
  kMissingPort,  // no ":" (or a bracketed host without ":" after it)
  kHost,         // a host the form does not allow
  kPort,         // a port that is not decimal digits
  kPortRange,    // decimal digits beyond 65535
};

struct ParsedAddress {
  AddressFault fault = AddressFault::kNone;
  std::string host;  // without brackets
  uint16_t port = 0;

  bool ok() const { return fault == AddressFault::kNone; }
  // Why the address was refused ("missing port in address", ...).
  std::string Reason() const;
};

ParsedAddress ParseAddress(std::string_view address, HostForm form = HostForm::kAny);

// "host:port" with brackets around an IPv6 host; an empty host is written
// "[::]", the address a daemon listening on every interface publishes.
std::string JoinHostPort(const std::string& host, uint16_t port);

// The literal IP that a listener asked for on `host` binds: an empty host
// stays empty (every interface), a literal is written in its canonical form,
// and a name is looked up, its first IPv4 address preferred over IPv6.
srvc::base::Result<std::string> ListenHost(const std::string& host);

// Where a daemon asked to listen on `address` listens: the host as
// ListenHost gives it, and the port (0: chosen by the system). The error is
// the daemon's own: "listen tcp <address>: <reason>".
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};
srvc::base::Result<ListenAddress> ResolveListenAddress(const std::string& address);

// Whether a daemon that publishes `found` serves the address `requested` by
// the command line: the same literal host (a name is looked up as for
// listening), and the same port, or any port when port 0 was asked for.
bool AddressMatches(const std::string& requested, const std::string& found);

}  // namespace mirr::params
