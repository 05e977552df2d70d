// Addresses as the command line and the info socket give them, on arbitrary
// text: read in both host forms; an address that reads as a literal IP
// writes back (JoinHostPort) to text that reads as the same host and port,
// and matches itself as a requested address. Host names are not looked up
// here (that would go to the network).
#include "mirr/params/address.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool Literal(const std::string& host) {
  unsigned char buf[16];
  return host.empty() || inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirr::params;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ParsedAddress any = ParseAddress(text, HostForm::kAny);
  const ParsedAddress literal = ParseAddress(text, HostForm::kLiteralIP);
  (void)any.Reason();
  // The literal form is the narrower one.
  if (literal.ok() && !any.ok()) std::abort();
  if (!any.ok() || !Literal(any.host)) return 0;
  const auto host = ListenHost(any.host);
  if (!host.ok()) std::abort();
  const std::string joined = JoinHostPort(*host, any.port);
  const ParsedAddress again = ParseAddress(joined, HostForm::kLiteralIP);
  if (!again.ok() || again.port != any.port) std::abort();
  if (!AddressMatches(text, joined)) std::abort();
  return 0;
}
