/*
 * Pins how address text is read, resolved, written and compared, through tables of inputs and
 * expected results. ParseAddress splits text into host and port or gives a fault, ListenHost turns
 * a host into a literal IP, JoinHostPort writes host and port as one text, and AddressMatches
 * decides whether a found address satisfies a requested one. A further case needs a new row only,
 * not a change to the loops.
 */
#include "mirr/params/address.h"

#include <gtest/gtest.h>

namespace mirr::params {
namespace {

TEST(ParseAddressTest, Table) {
  struct Case {
    std::string address;
    HostForm form;
    AddressFault fault;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:0", HostForm::kAny, AddressFault::kNone, "127.0.0.1", 0},
      {"127.0.0.1:65535", HostForm::kAny, AddressFault::kNone, "127.0.0.1", 65535},
      {"127.0.0.1:00080", HostForm::kAny, AddressFault::kNone, "127.0.0.1", 80},
      {"[::1]:5000", HostForm::kAny, AddressFault::kNone, "::1", 5000},
      {":0", HostForm::kAny, AddressFault::kNone, "", 0},
      {"localhost:0", HostForm::kAny, AddressFault::kNone, "localhost", 0},
      // Ports are 0..65535 in decimal digits; nothing is cut to 16 bits.
      {"127.0.0.1:99999", HostForm::kAny, AddressFault::kPortRange, "", 0},
      {"127.0.0.1:65536", HostForm::kAny, AddressFault::kPortRange, "", 0},
      {"127.0.0.1:99999999999999999999999", HostForm::kAny, AddressFault::kPortRange, "", 0},
      {"127.0.0.1:+80", HostForm::kAny, AddressFault::kPort, "", 0},
      {"127.0.0.1:-1", HostForm::kAny, AddressFault::kPort, "", 0},
      {"127.0.0.1: 80", HostForm::kAny, AddressFault::kPort, "", 0},
      {"127.0.0.1:0x50", HostForm::kAny, AddressFault::kPort, "", 0},
      {"127.0.0.1:", HostForm::kAny, AddressFault::kPort, "", 0},
      {"127.0.0.1", HostForm::kAny, AddressFault::kMissingPort, "", 0},
      {"[::1]", HostForm::kAny, AddressFault::kMissingPort, "", 0},
      {"::1:80", HostForm::kAny, AddressFault::kHost, "", 0},
      {"[1.2.3.4]:80", HostForm::kAny, AddressFault::kHost, "", 0},
      {"bad host:80", HostForm::kAny, AddressFault::kHost, "", 0},
      // The info socket's reader takes literal IPs only.
      {"localhost:5000", HostForm::kLiteralIP, AddressFault::kHost, "", 0},
      {":5000", HostForm::kLiteralIP, AddressFault::kHost, "", 0},
      {"[::]:5000", HostForm::kLiteralIP, AddressFault::kNone, "::", 5000},
      {"10.0.0.1:5000", HostForm::kLiteralIP, AddressFault::kNone, "10.0.0.1", 5000},
  };
  // In rows that expect a fault, host and port go unchecked; the result just has to give some
  // reason text.
  for (const auto& c : cases) {
    auto p = ParseAddress(c.address, c.form);
    EXPECT_EQ(p.fault, c.fault) << c.address;
    if (c.fault == AddressFault::kNone) {
      EXPECT_EQ(p.host, c.host) << c.address;
      EXPECT_EQ(p.port, c.port) << c.address;
    } else {
      EXPECT_FALSE(p.Reason().empty());
    }
  }
}

TEST(ListenHostTest, LiteralsAreCanonicalAndNamesPreferIPv4) {
  EXPECT_EQ(ListenHost("").value(), "");
  EXPECT_EQ(ListenHost("127.0.0.1").value(), "127.0.0.1");
  // One IPv6 address has several spellings. 0:0::1 comes back in its shortest form, which makes
  // equal hosts equal as text.
  EXPECT_EQ(ListenHost("0:0::1").value(), "::1");
  EXPECT_EQ(ListenHost("localhost").value(), "127.0.0.1");
  // The .invalid top-level domain is reserved and does not resolve, so this is the failing lookup.
  EXPECT_FALSE(ListenHost("no-such-host.invalid").ok());
  // Brackets keep the colons of an IPv6 host apart from the one before the port, and an empty host
  // is written as the IPv6 wildcard.
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", 80), "[::]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
}

TEST(AddressMatchesTest, Table) {
  struct Case {
    std::string requested, found;
    bool match;
  };
  const Case cases[] = {
      {"127.0.0.1:6000", "127.0.0.1:6000", true},
      {"127.0.0.1:6000", "127.0.0.1:6001", false},
      {"127.0.0.1:0", "127.0.0.1:5000", true},
      {"127.0.0.1:0", "[::1]:5000", false},
      {"localhost:0", "127.0.0.1:5000", true},
      {"localhost:6000", "127.0.0.1:6000", true},
      {"[0::1]:0", "[::1]:5000", true},
      {":0", "[::]:5000", true},
      {":6000", "[::]:5000", false},
      {"127.0.0.1:99999", "127.0.0.1:34463", false},
      {"[::1]:0", "[::1]:41234", true},
      {"[::1]:6000", "[::1]:6000", true},
      {"[::1]:0", "127.0.0.1:41234", false},
      {":6000", "[::]:6000", true},
      {":0", "127.0.0.1:41234", false},
      {"localhost:0", "localhost:5000", false},  // published addresses are literal
  };
  for (const auto& c : cases) EXPECT_EQ(AddressMatches(c.requested, c.found), c.match) << c.requested << " " << c.found;
}

}  // namespace
}  // namespace mirr::params
