/*
 * Builds an X.509 certificate in memory with OpenSSL and returns it as PEM text. A fresh P-256 key
 * is made on each call, signs the certificate and is then dropped, so the result can be inspected
 * but not used to serve a handshake. Each OpenSSL object has an owning pointer, and each failing
 * step ends in fail(), which adds OpenSSL's queued errors to the exception.
 */
#include "support/dated_certificate.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "link/tls_error.h"

namespace vandrel::testing {
namespace {

// The free function is a template argument, so the deleter has no state. It must return void,
// which is why Bio uses BIO_free_all: BIO_free returns int.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("making a dated certificate: " + what + ": " + link::take_tls_errors());
}

// For calls that report success as exactly 1; those returning a pointer or a length are tested
// where they are made.
void check(int result, const char* what) {
  if (result != 1) fail(what);
}

// ASN1_TIME_set picks UTCTime or GeneralizedTime by the year, as a certificate must.
void set_time(ASN1_TIME* field, std::chrono::sys_seconds when) {
  if (ASN1_TIME_set(field, static_cast<time_t>(when.time_since_epoch().count())) == nullptr) {
    fail("ASN1_TIME_set");
  }
}

}  // namespace

std::string dated_certificate_pem(const DatedCertificate& spec) {
  const Key key(EVP_EC_gen("P-256"));
  if (!key) fail("EVP_EC_gen");
  const Certificate certificate(X509_new());
  if (!certificate) fail("X509_new");
  X509* x = certificate.get();
  check(X509_set_version(x, X509_VERSION_3), "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), 1), "serial number");
  set_time(X509_getm_notBefore(x), spec.not_before);
  set_time(X509_getm_notAfter(x), spec.not_after);
  X509_NAME* subject = X509_get_subject_name(x);
  // Length -1 reads the value up to its first NUL, position -1 appends, and set 0 gives each entry
  // its own RDN, so the order of spec.subject is kept.
  for (const auto& [field, value] : spec.subject) {
    check(X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                     0),
          "subject");
  }
  // Issuer equals subject, as self-signing needs. The name is copied, so the subject must be
  // complete by now.
  check(X509_set_issuer_name(x, subject), "issuer");
  check(X509_set_pubkey(x, key.get()), "X509_set_pubkey");
  if (!spec.dns_names.empty()) {
    std::string alt_names;
    for (const std::string& name : spec.dns_names) {
      // Names "a.test" and "b.test" give "DNS:a.test,DNS:b.test"; a comma inside a name would
      // start another entry.
      alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
    }
    X509V3_CTX context;
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    X509V3_set_ctx_nodb(&context);
    const Extension extension(
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_names.c_str()));
    if (!extension) fail("subjectAltName " + alt_names);
    check(X509_add_ext(x, extension.get(), -1), "X509_add_ext");
  }
  // Signing comes last because the signature covers everything set above. It returns the
  // signature's length, not 1.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) fail("X509_sign");

  const Bio out(BIO_new(BIO_s_mem()));
  if (!out) fail("BIO_new");
  check(PEM_write_bio_X509(out.get(), x), "PEM_write_bio_X509");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied out before `out` frees it.
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace vandrel::testing
