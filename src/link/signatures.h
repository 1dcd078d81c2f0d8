// Ed25519 keys and signatures as publishers of patches make them, and SHA-256, through OpenSSL 3's
// EVP interfaces (no CMS: a raw 64-byte signature over exact bytes, checked in one shot).
//
// A public key is read from PEM text as `openssl pkey -pubout` writes it (SubjectPublicKeyInfo),
// strictly: one block and nothing after it but line ends; its id is the first 16 lowercase hex
// digits of the SHA-256 of its DER form. A signing key (for the publishers' tool) is made anew or
// read from PKCS#8 PEM. Failures to read a key throw std::runtime_error saying what the text is
// instead (a private key, an RSA key, not PEM...). Every call leaves OpenSSL's error queue empty.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "link/openssl_handles.h"

namespace vandrel::link {

using Sha256Digest = std::array<unsigned char, 32>;
using Ed25519Signature = std::array<unsigned char, 64>;

// SHA-256 over bytes that come in pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything so far; the object starts afresh after it.
  Sha256Digest finish();

 private:
  std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX, &EVP_MD_CTX_free>> context_;
};

Sha256Digest sha256(std::string_view bytes);
std::string lower_hex(std::span<const unsigned char> bytes);

// Standard base64 with padding, and its strict reverse: only the one spelling that encoding gives
// decodes (no blanks, no junk, no other padding), else nullopt.
std::string base64(std::span<const unsigned char> bytes);
std::optional<std::string> decode_base64(std::string_view text);

class Ed25519PublicKey {
 public:
  static Ed25519PublicKey from_pem(std::string_view pem);
  // The first 16 lowercase hex digits of the SHA-256 of the key's DER SubjectPublicKeyInfo.
  const std::string& id() const { return id_; }
  // Whether `signature` is this key's over exactly `message`.
  bool verifies(std::string_view message, const Ed25519Signature& signature) const;
  std::string pem() const;

 private:
  friend class Ed25519SigningKey;
  explicit Ed25519PublicKey(PrivateKey key);
  PrivateKey key_;  // the public half only
  std::string id_;
};

class Ed25519SigningKey {
 public:
  static Ed25519SigningKey generate();
  // PKCS#8 PEM as `openssl genpkey -algorithm ed25519` writes it.
  static Ed25519SigningKey from_pem(std::string_view pem);
  std::string private_pem() const;
  Ed25519PublicKey public_key() const;
  Ed25519Signature sign(std::string_view message) const;

 private:
  explicit Ed25519SigningKey(PrivateKey key) : key_(std::move(key)) {}
  PrivateKey key_;
};

}  // namespace vandrel::link
