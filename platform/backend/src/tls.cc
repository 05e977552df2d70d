/*
 * Makes a throwaway TLS identity in memory: a P-256 key and a certificate signed with that same
 * key, both returned as PEM text. The certificate is filled in field by field and signed last,
 * since the signature covers all the fields. Failed OpenSSL steps leave through OpensslError, and
 * the owning pointers free what was built so far.
 */
#include "standin/backend/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace standin::backend {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Reports the oldest error in OpenSSL's per-thread queue and clears the rest, so that a later
// failure does not show a stale reason. With an empty queue the message is what alone.
srvc::base::Error OpensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return srvc::base::Error(what + (code != 0 ? std::string(": ") + buf : std::string()));
}

// Copies the text out, because the pointer leads into the BIO's own buffer and dies with it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool IsIpAddress(const std::string& host, unsigned char* out, int* len) {
  if (inet_pton(AF_INET, host.c_str(), out) == 1) {
    *len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), out) == 1) {
    *len = 16;
    return true;
  }
  return false;
}

}  // namespace

srvc::base::Result<TlsIdentity> MakeSelfSignedIdentity(const std::vector<std::string>& hosts) {
  if (hosts.empty()) return srvc::base::Error("a certificate needs at least one host name");

  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpensslError("failed to generate key");

  X509Ptr cert(X509_new());
  if (!cert) return OpensslError("failed to allocate certificate");
  X509_set_version(cert.get(), 2);  // v3, needed for extensions

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpensslError("failed to draw serial");
  serial[0] &= 0x7f;  // keep the serial positive
  // The bytes are read big-endian, so the masked serial[0] is the most significant one.
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
    BN_free(bn);
    return OpensslError("failed to set serial");
  }
  BN_free(bn);

  // Offsets in seconds from now: starting an hour back lets a peer with a slow clock accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return OpensslError("failed to set public key");

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("standin backend"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(hosts.front().c_str()),
                             -1, -1, 0);
  // An issuer equal to the subject marks the certificate as self-signed.
  X509_set_issuer_name(cert.get(), name);

  NamesPtr names(sk_GENERAL_NAME_new_null());
  for (const auto& host : hosts) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    unsigned char ip[16];
    int ip_len = 0;
    // Clients match an address against raw-byte IP entries, not against DNS entries.
    if (IsIpAddress(host, ip, &ip_len)) {
      ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(os, ip, ip_len);
      GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, host.data(), static_cast<int>(host.size()));
      GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    }
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  // The names are encoded into the certificate, so the list is still ours to free.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return OpensslError("failed to add subject alternative names");
  }

  // Returns the signature's size, hence the test against 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return OpensslError("failed to sign certificate");

  TlsIdentity out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) return OpensslError("failed to write certificate");
  out.cert_pem = BioText(cert_bio.get());
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpensslError("failed to write key");
  }
  out.key_pem = BioText(key_bio.get());
  return out;
}

}  // namespace standin::backend
