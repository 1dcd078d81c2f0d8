// The TLS configuration of one vandrel connection, and owning handles for OpenSSL objects.
//
// A client configuration is built afresh for every opening: TLS 1.2 or newer, the peer's
// certificate required and verified against the certificates of one trust file alone (never the
// host's store), no certificate of our own. Failures throw std::runtime_error.
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>

namespace vandrel::link {

struct TlsContextFree {
  void operator()(SSL_CTX* context) const;
};
struct TlsSessionFree {
  void operator()(SSL* session) const;
};
// An SSL_CTX: the configuration that connections are made from.
using TlsContext = std::unique_ptr<SSL_CTX, TlsContextFree>;
// An SSL: the TLS state of one connection.
using TlsSession = std::unique_ptr<SSL, TlsSessionFree>;

// A client configuration trusting exactly the PEM certificates in `trust_file`. Any certificate of
// the file may end the chain (partial chains are accepted), so the file may hold a root, an
// intermediate or the vandrel's own certificate. Fails when the file is missing, unreadable,
// malformed or holds no certificate.
TlsContext make_client_context(const std::filesystem::path& trust_file);

}  // namespace vandrel::link
