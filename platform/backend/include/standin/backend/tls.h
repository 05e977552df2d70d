#pragma once
// A throw-away TLS identity, made fresh at run time.
//
// The stand-in's TLS mode exists to show that a client which verifies the
// server refuses it: the certificate is self-signed and trusted by nobody
// unless a test hands `cert_pem` to its client as a root on purpose.

#include "srvc/base/error.h"

#include <string>
#include <vector>

namespace standin::backend {

struct TlsIdentity {
  std::string cert_pem;  // self-signed certificate, PEM
  std::string key_pem;   // its private key, PEM (PKCS#8)
};

// Makes a P-256 key and a self-signed certificate valid from an hour ago for
// one day, naming `hosts` as subject alternative names (IP addresses become
// IP entries, anything else DNS entries). The first host is the common name.
srvc::base::Result<TlsIdentity> MakeSelfSignedIdentity(const std::vector<std::string>& hosts = {"127.0.0.1", "::1",
                                                                                                "localhost"});

}  // namespace standin::backend
