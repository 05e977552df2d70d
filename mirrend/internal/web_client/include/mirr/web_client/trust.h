#pragma once
// Which certificate authorities the daemon trusts for the backend.
//
// Every backend connection verifies the server's certificate and host name:
// gRPC channels, HTTP requests and WebSocket streams alike. In production the
// roots are the system's trusted roots and nothing else. Tests that run the
// stand-in backend over TLS (a self-signed certificate) hand its certificate
// to SetTestRootCertificate; then that certificate is the only trusted root,
// for all three transports at once. Nothing is ever installed into the system
// store.

#include <string>

namespace mirr::web_client {

// Test only: trusts exactly `pem` (one or more PEM certificates) instead of
// the system roots for connections opened from now on. An empty text goes
// back to the system roots.
void SetTestRootCertificate(std::string pem);

// The root set by SetTestRootCertificate, or empty for the system roots.
std::string TestRootCertificate();

// The PEM text of the system's trusted roots (the bundle OpenSSL is
// configured with), read once; empty when the system has no readable bundle,
// in which case each transport falls back to its own default roots.
const std::string& SystemRootCertificates();

// The roots a new connection trusts: the test root when one is set, else the
// system roots.
std::string TrustedRootCertificates();

}  // namespace mirr::web_client
