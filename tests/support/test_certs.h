// Certificates made at test time with OpenSSL (EC P-256 keys, SHA-256 signatures), never checked
// in: authorities, intermediates, server certificates for a DNS name, self-signed ones, and ones
// with a chosen subject and validity period.
//
// Everything is held as PEM text, so the values copy freely. Failures throw std::runtime_error.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrel::testing {

// The name that test vandrels carry and that the agent under test expects of them.
inline constexpr char kTestServerName[] = "vandrel.test";

// A certificate with its private key. `chain_pem` holds the intermediate certificates a server
// sends after its own, nearest first (empty when it has none).
struct Credentials {
  std::string certificate_pem;
  std::string key_pem;
  std::string chain_pem;
};

class CertificateAuthority {
 public:
  // A new self-signed root authority.
  explicit CertificateAuthority(std::string_view name = "Vandrel Test Root");

  // A server certificate for `dns_name` (subjectAltName dNSName and common name), issued here;
  // its chain holds this authority's intermediates, not the root.
  Credentials issue_server(std::string_view dns_name) const;
  // An intermediate authority under this one.
  CertificateAuthority issue_intermediate(std::string_view name) const;

  const std::string& certificate_pem() const { return own_.certificate_pem; }

 private:
  explicit CertificateAuthority(Credentials own) : own_(std::move(own)), is_root_(false) {}
  // What a certificate issued here carries as its chain.
  std::string chain_below() const;

  // Its own certificate and key; the chain runs from its issuer up to, not including, the root.
  Credentials own_;
  bool is_root_ = true;
};

// A self-signed server certificate for `dns_name`.
Credentials self_signed_server(std::string_view dns_name);

// A self-signed certificate with a chosen subject, names and validity period, for tests that look
// at what a certificate says rather than at a handshake (expired ones, ones valid until a fixed
// date, ones without a subjectAltName).
struct DatedCertificate {
  // Subject entries, most general first as they are added, e.g. {{"O", "Example"}, {"CN", "vandrel"}}.
  std::vector<std::pair<std::string, std::string>> subject;
  // subjectAltName DNS names; none leaves the extension out.
  std::vector<std::string> dns_names;
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
};

std::string dated_certificate_pem(const DatedCertificate& spec);

// Writes `pem` as the trust file `trust_file` (its folder made when missing), replacing any old one.
void install_trust_file(const std::filesystem::path& trust_file, std::string_view pem);

// Writes "server.crt" (certificate, then chain) and "server.key" into `folder`.
void write_credentials(const std::filesystem::path& folder, const Credentials& credentials);

}  // namespace vandrel::testing
