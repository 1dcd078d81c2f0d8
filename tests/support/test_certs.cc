/*
 * Builds X.509 certificates and keys in memory with OpenSSL and hands them out as PEM text. An
 * authority keeps its own certificate and key as text; to issue something it parses them back,
 * makes a fresh key, has make_certificate sign the new certificate, and turns the result into text
 * again through to_credentials. Certificates with a chosen subject and dates take a path of their
 * own, which sets far fewer extensions. OpenSSL objects live in owning handles within one call, so
 * a throw from a failed step frees them.
 */
#include "support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "link/openssl_handles.h"
#include "link/tls_error.h"

namespace vandrel::testing {
namespace {

using link::Bio;
using link::Certificate;
using Key = link::PrivateKey;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, link::FreeWith<EVP_PKEY_CTX, &EVP_PKEY_CTX_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, link::FreeWith<X509_EXTENSION, &X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("making test certificates: " + what + ": " + link::take_tls_errors());
}

// For OpenSSL calls that return exactly 1 on success; 0 and negative results both count as
// failure.
void check(int result, const char* what) {
  if (result != 1) fail(what);
}

Key new_key() {
  const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context) fail("EVP_PKEY_CTX_new_from_name");
  check(EVP_PKEY_keygen_init(context.get()), "EVP_PKEY_keygen_init");
  check(EVP_PKEY_CTX_set_group_name(context.get(), "P-256"), "EVP_PKEY_CTX_set_group_name");
  // EVP_PKEY_generate allocates the key because the pointer starts out null; the returned Key then
  // owns it.
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_generate(context.get(), &key), "EVP_PKEY_generate");
  return Key(key);
}

// The BIO reads straight from the caller's text without copying it, so that text must outlive the
// BIO.
Bio memory_bio(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("BIO_new_mem_buf");
  return bio;
}

Key read_key(const std::string& pem) {
  const Bio bio = memory_bio(pem);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("PEM_read_bio_PrivateKey");
  return key;
}

Certificate read_certificate(const std::string& pem) {
  const Bio bio = memory_bio(pem);
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) fail("PEM_read_bio_X509");
  return certificate;
}

template <typename Write>
std::string to_pem(Write write) {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new");
  check(write(bio.get()), "PEM_write");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Takes the value in the syntax of OpenSSL configuration files. X509_add_ext stores a copy,
// appended at the end because of the -1, so the local handle still frees its own extension.
void add_extension(X509* certificate, X509V3_CTX& context, int nid, const char* value) {
  const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension) fail(std::string("extension ") + value);
  check(X509_add_ext(certificate, extension.get(), -1), "X509_add_ext");
}

// ASN1_TIME_set picks UTCTime or GeneralizedTime by the year, as a certificate must.
void set_time(ASN1_TIME* field, std::chrono::sys_seconds when) {
  if (ASN1_TIME_set(field, static_cast<time_t>(when.time_since_epoch().count())) == nullptr) {
    fail("ASN1_TIME_set");
  }
}

// Selects the extensions of make_certificate: an authority may sign certificates and revocation
// lists, a server may only prove itself in a TLS handshake.
enum class Kind { kAuthority, kServer };

// A certificate for `subject` and `key`, signed by `issuer` with `issuer_key`; a null issuer makes
// it self-signed.
Certificate make_certificate(std::string_view subject, EVP_PKEY* key, Kind kind,
                             X509* issuer, EVP_PKEY* issuer_key) {
  Certificate certificate(X509_new());
  if (!certificate) fail("X509_new");
  X509* x = certificate.get();
  check(X509_set_version(x, X509_VERSION_3), "X509_set_version");
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial), "RAND_bytes");
  // The shift clears the top bit, so the largest random value, 0xFFFFFFFFFFFFFFFF, becomes
  // 0x7FFFFFFFFFFFFFFF and the serial fits in eight encoded bytes without a leading zero.
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1), "serial number");
  // An hour in the past, so that clocks a little apart still agree it is valid; a year ahead, far
  // from the agent's warnings of a certificate that expires soon.
  if (X509_gmtime_adj(X509_getm_notBefore(x), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600) == nullptr) {
    fail("validity");
  }
  const std::string common_name(subject);
  // The first -1 has OpenSSL measure the string, the second appends the entry, and 0 gives it a
  // name component of its own.
  check(X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0),
        "subject");
  const bool self_signed = issuer == nullptr;
  // A self-signed certificate copies its issuer name from its own subject, so the subject must be
  // filled in before this.
  check(X509_set_issuer_name(x, X509_get_subject_name(self_signed ? x : issuer)), "issuer");
  check(X509_set_pubkey(x, key), "X509_set_pubkey");

  X509V3_CTX context;
  // The extension texts below are resolved against this context: "hash" digests the subject's
  // public key, which must therefore be set already, and "keyid:always" copies the issuer's key
  // identifier and fails if there is none. Issuers made here have one, since the "hash" extension
  // is added for both kinds.
  X509V3_set_ctx(&context, self_signed ? x : issuer, x, nullptr, nullptr, 0);
  X509V3_set_ctx_nodb(&context);
  add_extension(x, context, NID_subject_key_identifier, "hash");
  if (!self_signed) add_extension(x, context, NID_authority_key_identifier, "keyid:always");
  if (kind == Kind::kAuthority) {
    add_extension(x, context, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, context, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, context, NID_key_usage, "critical,digitalSignature");
    add_extension(x, context, NID_ext_key_usage, "serverAuth");
    const std::string alt_name = "DNS:" + common_name;
    add_extension(x, context, NID_subject_alt_name, alt_name.c_str());
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's size, not 1, so check() would take success for failure.
  if (X509_sign(x, self_signed ? key : issuer_key, EVP_sha256()) <= 0) fail("X509_sign");
  return certificate;
}

Credentials to_credentials(X509* certificate, EVP_PKEY* key, std::string chain_pem) {
  return Credentials{
      to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); }),
      to_pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      }),
      std::move(chain_pem)};
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the test below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// A root starts with an empty chain and leaves is_root_ at its default of true, which keeps its
// certificate out of the chains it hands down.
CertificateAuthority::CertificateAuthority(std::string_view name) {
  const Key key = new_key();
  const Certificate certificate =
      make_certificate(name, key.get(), Kind::kAuthority, nullptr, nullptr);
  own_ = to_credentials(certificate.get(), key.get(), "");
}

Credentials CertificateAuthority::issue_server(std::string_view dns_name) const {
  const Key issuer_key = read_key(own_.key_pem);
  const Certificate issuer = read_certificate(own_.certificate_pem);
  const Key key = new_key();
  const Certificate certificate =
      make_certificate(dns_name, key.get(), Kind::kServer, issuer.get(), issuer_key.get());
  return to_credentials(certificate.get(), key.get(), chain_below());
}

// The new authority goes through the private constructor, which marks it as no root, so its own
// certificate will appear in the chains of what it issues.
CertificateAuthority CertificateAuthority::issue_intermediate(std::string_view name) const {
  const Key issuer_key = read_key(own_.key_pem);
  const Certificate issuer = read_certificate(own_.certificate_pem);
  const Key key = new_key();
  const Certificate certificate =
      make_certificate(name, key.get(), Kind::kAuthority, issuer.get(), issuer_key.get());
  return CertificateAuthority(to_credentials(certificate.get(), key.get(), chain_below()));
}

// With a root R that issued I1, which issued I2, R gives an empty chain, I1 gives I1, and I2 gives
// I2 followed by I1. A server issued by I2 thus carries its chain nearest first.
std::string CertificateAuthority::chain_below() const {
  // A root is never sent: the peer has it or does not trust it.
  return is_root_ ? std::string() : own_.certificate_pem + own_.chain_pem;
}

Credentials self_signed_server(std::string_view dns_name) {
  const Key key = new_key();
  const Certificate certificate =
      make_certificate(dns_name, key.get(), Kind::kServer, nullptr, nullptr);
  return to_credentials(certificate.get(), key.get(), "");
}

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
  // This pointer leads into the certificate itself, so the entries added through it change the
  // certificate in place, and it must not be freed here.
  X509_NAME* subject = X509_get_subject_name(x);
  for (const auto& [field, value] : spec.subject) {
    check(X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                     0),
          "subject");
  }
  // Copied only after the loop, so that issuer and subject match and the certificate counts as
  // self-issued.
  check(X509_set_issuer_name(x, subject), "issuer");
  check(X509_set_pubkey(x, key.get()), "X509_set_pubkey");
  if (!spec.dns_names.empty()) {
    std::string alt_names;
    for (const std::string& name : spec.dns_names) {
      // Names "a.test" and "b.test" give "DNS:a.test,DNS:b.test", one extension that holds both.
      alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
    }
    X509V3_CTX context;
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    X509V3_set_ctx_nodb(&context);
    add_extension(x, context, NID_subject_alt_name, alt_names.c_str());
  }
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) fail("X509_sign");

  return to_pem([x](BIO* bio) { return PEM_write_bio_X509(bio, x); });
}

void install_trust_file(const std::filesystem::path& trust_file, std::string_view pem) { write_text(trust_file, pem); }

// The server's own certificate has to come first in server.crt, with its issuers after it, which
// is the order TLS servers expect in such a file.
void write_credentials(const std::filesystem::path& folder, const Credentials& credentials) {
  write_text(folder / "server.crt", credentials.certificate_pem + credentials.chain_pem);
  write_text(folder / "server.key", credentials.key_pem);
}

}  // namespace vandrel::testing
