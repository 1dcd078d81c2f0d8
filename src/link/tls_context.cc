/*
 * Sets up protocol and verification first, then fills the context's own store from the trust file,
 * one callback per certificate; failures inside the loading block are rethrown with the file's
 * path.
 */
#include "link/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <stdexcept>
#include <string>

#include "base/whole_file.h"
#include "link/pem.h"
#include "link/tls_error.h"

namespace vandrel::link {

TlsContext make_client_context(const std::filesystem::path& trust_file) {
  ERR_clear_error();
  TlsContext context(SSL_CTX_new(TLS_client_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    throw std::runtime_error("cannot set up TLS: " + take_tls_errors());
  }
  // SSL_CTX_new leaves the store empty; the host's default locations are never loaded.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  // Without this flag a chain must end at a self-signed certificate, so a file holding just an
  // intermediate would verify no peer.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  const auto failed = [&trust_file](const std::string& reason) {
    ERR_clear_error();
    return std::runtime_error("cannot load trust file " + trust_file.string() + ": " + reason);
  };
  try {
    const std::size_t count = for_each_pem_certificate(base::read_whole_file(trust_file), [store](X509& certificate) {
      if (X509_STORE_add_cert(store, &certificate) != 1) throw std::runtime_error(take_tls_errors());
    });
    // Thrown inside the try, so the handler below adds the path: "cannot load trust file F: no
    // certificate in it".
    if (count == 0) throw std::runtime_error("no certificate in it");
  } catch (const base::FileReadError& e) {
    throw failed(e.reason());
  } catch (const std::exception& e) {
    throw failed(e.what());
  }
  return context;
}

}  // namespace vandrel::link
