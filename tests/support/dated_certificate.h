// Self-signed certificates with a chosen subject, names and validity period, made at test time,
// for tests that look at what a certificate says rather than at a handshake (expired ones, ones
// valid until a fixed date, ones without a subjectAltName).
//
// Returns PEM text; failures throw std::runtime_error.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::testing {

struct DatedCertificate {
  // Subject entries, most general first as they are added, e.g. {{"O", "Example"}, {"CN", "vandrel"}}.
  std::vector<std::pair<std::string, std::string>> subject;
  // subjectAltName DNS names; none leaves the extension out.
  std::vector<std::string> dns_names;
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
};

std::string dated_certificate_pem(const DatedCertificate& spec);

}  // namespace vandrel::testing
