/*
 * Supplies root certificates in PEM form for checking TLS servers. A root set for tests replaces
 * the system bundle rather than adding to it, and setting an empty one brings the system bundle
 * back.
 */
#include "mirr/web_client/trust.h"

#include <openssl/x509.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace mirr::web_client {
namespace {

std::mutex& TrustMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string& TestRoot() {
  static auto* pem = new std::string();
  return *pem;
}

std::string ReadFile(const char* path) {
  if (path == nullptr || *path == '\0') return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void SetTestRootCertificate(std::string pem) {
  std::lock_guard lock(TrustMutex());
  TestRoot() = std::move(pem);
}

std::string TestRootCertificate() {
  std::lock_guard lock(TrustMutex());
  return TestRoot();
}

const std::string& SystemRootCertificates() {
  // Read once per process: a later change of the variable or the file goes unseen. A variable set
  // to an empty or unreadable path yields no roots at all, without falling back to the built-in
  // path.
  static const std::string* roots = [] {
    // The same places OpenSSL itself looks: SSL_CERT_FILE, else its built-in
    // bundle path.
    const char* env = std::getenv(X509_get_default_cert_file_env());
    std::string pem = ReadFile(env != nullptr ? env : X509_get_default_cert_file());
    return new std::string(std::move(pem));
  }();
  return *roots;
}

std::string TrustedRootCertificates() {
  std::string test = TestRootCertificate();
  return test.empty() ? SystemRootCertificates() : test;
}

}  // namespace mirr::web_client
