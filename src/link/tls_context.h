// The TLS configuration of one vandrel connection.
//
// A client configuration is built afresh for every opening: TLS 1.2 or newer, the peer's
// certificate required and verified against the certificates of one trust file alone (never the
// host's store), no certificate of our own. Failures throw std::runtime_error.
#pragma once

#include <filesystem>

#include "link/openssl_handles.h"

namespace vandrel::link {

// A client configuration trusting exactly the PEM certificates in `trust_file`. Any certificate of
// the file may end the chain (partial chains are accepted), so the file may hold a root, an
// intermediate or the vandrel's own certificate. Fails when the file is missing, not a regular
// file, unreadable, malformed or holds no certificate.
TlsContext make_client_context(const std::filesystem::path& trust_file);

}  // namespace vandrel::link
