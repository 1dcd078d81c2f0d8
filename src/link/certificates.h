// What an operator needs to know of the certificates in a PEM file: who they name, for which host
// names they are valid, and from when until when.
//
// Validity times are held in whole seconds, so that every date a certificate can carry (up to
// 9999-12-31 23:59:59, the "no expiry" value) is representable; compare them with a clock's time
// through seconds_until, never by converting them to the clock's finer duration. The file is read
// the way the agent reads its trust file (close-on-exec, non-certificate PEM blocks passed over).
// Failures throw std::runtime_error.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vandrel::link {

struct CertificateInfo {
  // One line, RFC 2253 form (most specific part first), e.g. "CN=vandrel,O=Example"; characters
  // beyond ASCII stay UTF-8, those that may not be shown as they are are escaped (\x1b, \u202e).
  std::string subject;
  // The DNS names of its subjectAltName, in order; its common names when it has none (the names a
  // host name is matched against), escaped as the subject is.
  std::vector<std::string> names;
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
};

CertificateInfo describe_certificate(const X509& certificate);

// Every certificate of a PEM file, in file order. Throws, naming the file, when it cannot be read
// or is not a regular file, holds a broken PEM block, or holds no certificate.
std::vector<CertificateInfo> read_certificates(const std::filesystem::path& pem_file);

// Seconds from `now` until `when`, negative once it has passed.
std::int64_t seconds_until(std::chrono::sys_seconds when, std::chrono::system_clock::time_point now);

// "2027-01-15 12:00:00 UTC".
std::string utc_text(std::chrono::sys_seconds when);
std::string utc_text(std::chrono::system_clock::time_point when);

}  // namespace vandrel::link
