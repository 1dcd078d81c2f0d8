#include "link/certificates.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/safe_text.h"
#include "base/whole_file.h"
#include "link/openssl_handles.h"
#include "link/pem.h"
#include "link/tls_error.h"

namespace vandrel::link {
namespace {

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct OpensslFree {
  void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};

// A name as the certificate holds it, with what may not be shown as it is escaped: a name is
// shown to operators and written to the log.
std::string shown(const unsigned char* bytes, int length) {
  return base::escaped(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
}

std::string subject_text(const X509& certificate) {
  const Bio out(BIO_new(BIO_s_mem()));
  if (!out) throw std::runtime_error("out of memory");
  // RFC 2253 as OpenSSL prints it, but with UTF-8 left as it is instead of "\C3\A9".
  const unsigned long flags = XN_FLAG_RFC2253 & ~static_cast<unsigned long>(ASN1_STRFLGS_ESC_MSB);
  if (X509_NAME_print_ex(out.get(), X509_get_subject_name(&certificate), 0, flags) < 0) {
    throw std::runtime_error("cannot print the subject: " + take_tls_errors());
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The library escapes what RFC 2253 asks for and the C0 controls; the rest of the rule of what
  // may be shown (C1, the bidirectional controls, ...) is applied here.
  return base::escaped(std::string_view(data, static_cast<std::size_t>(size)));
}

std::vector<std::string> dns_names(const X509& certificate) {
  std::vector<std::string> names;
  const std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> alt_names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(&certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (alt_names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt_names.get()); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt_names.get(), i);
      if (name->type != GEN_DNS) continue;
      const ASN1_IA5STRING* dns = name->d.dNSName;
      names.push_back(shown(ASN1_STRING_get0_data(dns), ASN1_STRING_length(dns)));
    }
  }
  if (!names.empty()) return names;

  const X509_NAME* subject = X509_get_subject_name(&certificate);
  for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    const std::unique_ptr<unsigned char, OpensslFree> owned(utf8);
    if (length < 0) throw std::runtime_error("cannot read a common name: " + take_tls_errors());
    names.push_back(shown(utf8, length));
  }
  return names;
}

// Through the broken-down time alone: neither time_t nor the host's time zone is involved, so
// dates past 2038 and up to 9999 come out right everywhere.
std::chrono::sys_seconds to_sys_seconds(const ASN1_TIME* time, const char* which) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    throw std::runtime_error(std::string("invalid ") + which + " time");
  }
  const std::chrono::year_month_day date{std::chrono::year{parts.tm_year + 1900},
                                         std::chrono::month{static_cast<unsigned>(parts.tm_mon + 1)},
                                         std::chrono::day{static_cast<unsigned>(parts.tm_mday)}};
  return std::chrono::sys_days{date} + std::chrono::hours{parts.tm_hour} +
         std::chrono::minutes{parts.tm_min} + std::chrono::seconds{parts.tm_sec};
}

// `value` in at least `width` decimal digits, zeros in front; `value` is not negative.
std::string padded(long long value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

}  // namespace

CertificateInfo describe_certificate(const X509& certificate) {
  CertificateInfo info;
  info.subject = subject_text(certificate);
  info.names = dns_names(certificate);
  info.not_before = to_sys_seconds(X509_get0_notBefore(&certificate), "notBefore");
  info.not_after = to_sys_seconds(X509_get0_notAfter(&certificate), "notAfter");
  return info;
}

std::vector<CertificateInfo> read_certificates(const std::filesystem::path& pem_file) {
  const auto failed = [&pem_file](const std::string& reason) {
    ERR_clear_error();
    return std::runtime_error("cannot read certificates from " + pem_file.string() + ": " + reason);
  };
  try {
    std::vector<CertificateInfo> found;
    for_each_pem_certificate(base::read_whole_file(pem_file),
                             [&found](X509& certificate) { found.push_back(describe_certificate(certificate)); });
    if (found.empty()) throw std::runtime_error("no certificate in it");
    return found;
  } catch (const base::FileReadError& e) {
    throw failed(e.reason());
  } catch (const std::exception& e) {
    throw failed(e.what());
  }
}

std::int64_t seconds_until(std::chrono::sys_seconds when, std::chrono::system_clock::time_point now) {
  return (when - std::chrono::floor<std::chrono::seconds>(now)).count();
}

std::string utc_text(std::chrono::sys_seconds when) {
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> time{when - day};
  return padded(static_cast<int>(date.year()), 4) + "-" +
         padded(static_cast<unsigned>(date.month()), 2) + "-" +
         padded(static_cast<unsigned>(date.day()), 2) + " " + padded(time.hours().count(), 2) +
         ":" + padded(time.minutes().count(), 2) + ":" + padded(time.seconds().count(), 2) + " UTC";
}

std::string utc_text(std::chrono::system_clock::time_point when) {
  return utc_text(std::chrono::floor<std::chrono::seconds>(when));
}

}  // namespace vandrel::link
