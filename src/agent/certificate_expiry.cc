// Certificate expiry: after each handshake the agent knows when the vandrel's certificate and each
// certificate of the trust file expire. The first of them goes into the state; from 30 days before
// it, one error record a day says which certificate expires when, so that the fleet does not learn
// of it only when patching stops.

#include "agent/vandrel_agent.h"
#include "agent/vandrel_rules.h"
#include "link/certificates.h"

namespace vandrel::agent {

namespace {

constexpr std::int64_t kDay = std::int64_t{24} * 60 * 60;

}  // namespace

void VandrelAgent::note_certificates(const link::Link& connection) {
  const std::vector<link::CertificateInfo>& certificates = connection.certificates();
  if (certificates.empty()) return;
  std::size_t first = 0;
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    if (certificates[i].not_after < certificates[first].not_after) first = i;
  }
  const link::CertificateInfo& expiring = certificates[first];
  state_.expiring_certificate = expiring.subject;
  state_.certificate_expiry = expiring.not_after;

  const TimePoint now = env_.clock();
  const std::int64_t left = link::seconds_until(expiring.not_after, now);
  if (!expires_soon(left)) return;
  if (last_expiry_warning_ && now >= *last_expiry_warning_ && now - *last_expiry_warning_ < std::chrono::hours(24)) {
    return;
  }
  last_expiry_warning_ = now;
  // The peer's certificate comes first; the others are the trust file's.
  const std::string whose = first == 0 ? "of the vandrel " + connection.peer() : "of the trust file";
  report_error("certificate " + expiring.subject + " " + whose + " expires " + link::utc_text(expiring.not_after) +
               ", in " + std::to_string((left + kDay - 1) / kDay) + " days");
}

}  // namespace vandrel::agent
