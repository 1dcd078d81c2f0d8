// Owning handles for the OpenSSL objects the link and its tools use: each frees its object with
// the library's own function when it goes.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace vandrel::link {

template <typename T, auto Free>
struct FreeWith {
  void operator()(T* object) const { Free(object); }
};

// An SSL_CTX: the configuration that connections are made from.
using TlsContext = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX, &SSL_CTX_free>>;
// An SSL: the TLS state of one connection.
using TlsSession = std::unique_ptr<SSL, FreeWith<SSL, &SSL_free>>;
using Bio = std::unique_ptr<BIO, FreeWith<BIO, &BIO_free_all>>;
using Certificate = std::unique_ptr<X509, FreeWith<X509, &X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, &EVP_PKEY_free>>;

}  // namespace vandrel::link
