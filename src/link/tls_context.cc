#include "link/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/system_error.h"
#include "link/socket.h"
#include "link/tls_error.h"

namespace vandrel::link {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }  // NOLINT(cppcoreguidelines-owning-memory)
};

// The whole trust file; read by hand so that a missing or unreadable file is reported with the
// system's own reason.
std::string read_trust_file(const std::filesystem::path& path) {
  // "e": close-on-exec.
  const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rbe"));
  if (!file) throw std::runtime_error(base::system_error_text(errno));
  std::string content;
  std::array<char, 16384> buffer{};
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    content.append(buffer.data(), got);
    if (got < buffer.size()) {
      if (std::ferror(file.get()) != 0) throw std::runtime_error(base::system_error_text(errno));
      return content;
    }
  }
}

// Adds every PEM certificate of `pem` to `store`; returns how many there were.
int add_certificates(X509_STORE& store, const std::string& pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("file too large");
  }
  const std::unique_ptr<BIO, BioFree> source(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!source) throw std::runtime_error("out of memory");
  int count = 0;
  for (;;) {
    const std::unique_ptr<X509, X509Free> certificate(
        PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    if (X509_STORE_add_cert(&store, certificate.get()) != 1) {
      throw std::runtime_error(take_tls_errors());
    }
    ++count;
  }
  // Running out of PEM blocks ends the loop with "no start line"; anything else is a broken one.
  const unsigned long last = ERR_peek_last_error();
  const bool ran_out =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (last != 0 && !ran_out) {
    throw std::runtime_error(take_tls_errors());
  }
  ERR_clear_error();
  return count;
}

}  // namespace

void TlsContextFree::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
void TlsSessionFree::operator()(SSL* session) const { SSL_free(session); }

TlsContext make_client_context(const std::filesystem::path& trust_file) {
  ERR_clear_error();
  TlsContext context(SSL_CTX_new(TLS_client_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    throw std::runtime_error("cannot set up TLS: " + take_tls_errors());
  }
  // SSL_CTX_new leaves the store empty; the host's default locations are never loaded.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  try {
    if (add_certificates(*store, read_trust_file(trust_file)) == 0) {
      throw std::runtime_error("no certificate in it");
    }
  } catch (const std::exception& e) {
    ERR_clear_error();
    throw std::runtime_error("cannot load trust file " + trust_file.string() + ": " + e.what());
  }
  return context;
}

}  // namespace vandrel::link
