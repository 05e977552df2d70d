/*
 * Reads "host:port" texts and turns their hosts into IP literals for listening and for comparison.
 * ParseAddress works on the text alone; ListenHost may ask the system resolver and can therefore
 * block. ResolveListenAddress and AddressMatches parse first and look up a name only after the
 * whole address has been accepted. No state is kept between calls, so a name is looked up anew
 * each time.
 */
#include "mirr/params/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace mirr::params {
namespace {

// Canonical text of an IPv4 or IPv6 literal; empty when `s` is neither.
std::string CanonicalIP(const std::string& s) {
  // INET6_ADDRSTRLEN has room for the longest text of either family, including the closing zero
  // byte.
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  in6_addr v6{};
  // Writing the parsed bytes back gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1".
  // AddressMatches relies on this to compare hosts as text.
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return "";
}

bool IsIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Each label needs 1 to 63 characters and one final dot is allowed: "a.b." passes, "a..b" and "."
// do not. The limit of 253 is checked before that dot is removed, so the dot counts.
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.back() == '.') s.remove_suffix(1);
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

// There is no default case, so that a compiler can warn about a fault added later without a text.
// The last return only serves values outside the enumeration.
std::string ParsedAddress::Reason() const {
  switch (fault) {
    case AddressFault::kNone:
      return "";
    case AddressFault::kMissingPort:
      return "missing port in address";
    case AddressFault::kHost:
      return "invalid host";
    case AddressFault::kPort:
      return "invalid port";
    case AddressFault::kPortRange:
      return "invalid port: a port is 0 to 65535";
  }
  return "invalid address";
}

// The host is judged before the port, so an address wrong in both reports kHost. Host and port are
// filled in only at the very end; after a fault they hold their defaults.
ParsedAddress ParseAddress(std::string_view address, HostForm form) {
  ParsedAddress out;
  std::string_view host, port;
  bool bracketed = false;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    // The length is tested before the character after the bracket is read. "[::1]" ends there and
    // lacks a port, while "[::1" has no closing bracket and counts as a bad host.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      out.fault = close == std::string_view::npos ? AddressFault::kHost : AddressFault::kMissingPort;
      return out;
    }
    bracketed = true;
    host = address.substr(1, close - 1);
    // For "[::1]:5000" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    port = address.substr(close + 2);
  } else {
    // The last colon splits, so "::1:5000" yields the host "::1", which is then refused for its
    // missing brackets.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      out.fault = AddressFault::kMissingPort;
      return out;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }

  const std::string h(host);
  bool host_ok;
  if (bracketed) {
    host_ok = IsIPv6(h);
  } else if (h.find(':') != std::string::npos) {
    host_ok = false;  // an IPv6 literal needs its brackets
  } else if (form == HostForm::kLiteralIP) {
    host_ok = IsIPv4(h);
  } else {
    host_ok = h.empty() || IsIPv4(h) || IsHostName(h);
  }
  if (!host_ok) {
    out.fault = AddressFault::kHost;
    return out;
  }

  // "localhost:" has its colon, so this is a bad port and not a missing one.
  if (port.empty()) {
    out.fault = AddressFault::kPort;
    return out;
  }
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      out.fault = AddressFault::kPort;
      return out;
    }
    // Stops growing once past the limit: the largest possible value is 65535 * 10 + 9 = 655359, so
    // no number of digits can overflow. The loop still checks the remaining characters, so
    // "99999x" is kPort, not kPortRange.
    if (value <= 65535) value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) {
    out.fault = AddressFault::kPortRange;
    return out;
  }
  out.host = h;
  out.port = static_cast<uint16_t>(value);
  return out;
}

// Expects the host without brackets, as ParsedAddress holds it. An empty host with port 5000 gives
// "[::]:5000".
std::string JoinHostPort(const std::string& host, uint16_t port) {
  std::string h = host.empty() ? "::" : host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

srvc::base::Result<std::string> ListenHost(const std::string& host) {
  if (host.empty()) return std::string();
  if (std::string ip = CanonicalIP(host); !ip.empty()) return ip;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return srvc::base::Error("lookup " + host + ": " + gai_strerror(rc));
  }
  // Frees the list on every return below. The chosen entry points into it, so its address is
  // written to buf while the guard is alive.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    // Remembers only the first IPv6 address and goes on, since an IPv4 address further down the
    // list still wins.
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) return srvc::base::Error("lookup " + host + ": no IP address");
  char buf[INET6_ADDRSTRLEN];
  const void* raw = pick->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  if (inet_ntop(pick->ai_family, raw, buf, sizeof buf) == nullptr)
    return srvc::base::Error("lookup " + host + ": bad address");
  return std::string(buf);
}

srvc::base::Result<ListenAddress> ResolveListenAddress(const std::string& address) {
  // Checked here, not by the runtime, which would take a port beyond 65535
  // modulo 2^16 and fill in a missing one.
  const ParsedAddress parsed = ParseAddress(address);
  if (!parsed.ok()) return srvc::base::Error("listen tcp " + address + ": " + parsed.Reason());
  auto host = ListenHost(parsed.host);
  if (!host.ok()) return srvc::base::Error("listen tcp " + address + ": " + host.error().Text());
  return ListenAddress{*host, parsed.port};
}

bool AddressMatches(const std::string& requested, const std::string& found) {
  // Equal texts need neither parsing nor a lookup.
  if (requested == found) return true;
  const ParsedAddress want = ParseAddress(requested);
  // The published side must be a literal, so only the requested side can cause a lookup.
  const ParsedAddress got = ParseAddress(found, HostForm::kLiteralIP);
  if (!want.ok() || !got.ok()) return false;
  auto want_host = ListenHost(want.host);
  if (!want_host.ok()) return false;
  // An empty host listens on every interface: the daemon publishes "::".
  const std::string host = want_host->empty() ? "::" : *want_host;
  return host == CanonicalIP(got.host) && (want.port == got.port || want.port == 0);
}

}  // namespace mirr::params
