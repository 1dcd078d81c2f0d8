// Opening the vandrel link: a byte stream to one vandrel, with who it is and the certificates the
// opening met.
//
// Abstract so that the agent's logic can be tested against scripted vandrels in memory;
// TlsConnector, the real one, opens verified TLS connections (see connection.h) and is what the
// process entry wires in. A link is used from one thread and closed when it goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/byte_stream.h"
#include "link/certificates.h"
#include "link/decoded_value.h"
#include "link/link_settings.h"

namespace vandrel::link {

class Link : public ByteStream {
 public:
  // The other end as failure texts name it, e.g. "127.0.0.1:700".
  virtual const std::string& peer() const = 0;
  // The peer's certificate, then every certificate of the trust file, as the opening found them.
  virtual const std::vector<CertificateInfo>& certificates() const = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // Opens a link to the vandrel at `host` and `port` (a port in any form port.h converts).
  // Throws std::runtime_error naming the step that failed; nothing stays open then. `heartbeat`,
  // when set, is called while the opening and the link's reads wait (see LinkSettings).
  virtual std::unique_ptr<Link> open(std::string_view host, const Value& port, const Heartbeat& heartbeat) = 0;

 protected:
  Connector() = default;
  Connector(const Connector&) = default;
  Connector& operator=(const Connector&) = default;
};

// Verified TLS connections, trusting the certificates of `trust_file` alone, which is read anew
// at every opening.
class TlsConnector : public Connector {
 public:
  TlsConnector(std::filesystem::path trust_file, LinkSettings settings)
      : trust_file_(std::move(trust_file)), settings_(std::move(settings)) {}
  std::unique_ptr<Link> open(std::string_view host, const Value& port, const Heartbeat& heartbeat) override;

 private:
  std::filesystem::path trust_file_;
  LinkSettings settings_;
};

}  // namespace vandrel::link
