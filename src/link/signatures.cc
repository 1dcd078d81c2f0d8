#include "link/signatures.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "link/tls_error.h"

namespace vandrel::link {

namespace {

using SignContext = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX, &EVP_MD_CTX_free>>;

[[noreturn]] void library_failure(const std::string& what) {
  throw std::runtime_error(what + ": " + take_tls_errors());
}

std::string der_of(EVP_PKEY& key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(&key, &der);
  if (length <= 0) library_failure("cannot encode the public key");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

PrivateKey public_half(EVP_PKEY& key) {
  const std::string der = der_of(key);
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  PrivateKey public_only(d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size())));
  if (!public_only) library_failure("cannot read the public key back");
  return public_only;
}

std::string kind_of_key(EVP_PKEY& key) {
  const char* name = EVP_PKEY_get0_type_name(&key);
  return name == nullptr ? std::string("of an unknown kind") : std::string(name);
}

std::string written(const std::function<int(BIO*)>& write) {
  const Bio out(BIO_new(BIO_s_mem()));
  if (!out || write(out.get()) != 1) library_failure("cannot write the key");
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string_view take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The DER inside one PEM block labelled `label`, and nothing around it but line ends.
std::string strict_pem_body(std::string_view pem) {
  std::string_view rest = pem;
  const std::string_view first = take_line(rest);
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  if (!first.starts_with(kBegin) || !first.ends_with(kDashes) || first.size() < kBegin.size() + kDashes.size()) {
    throw std::runtime_error("not a PEM public key: it does not begin with \"-----BEGIN PUBLIC KEY-----\"");
  }
  const std::string_view label = first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size());
  if (label.ends_with("PRIVATE KEY")) {
    throw std::runtime_error("a private key, not a public key (a private key does not belong on a host)");
  }
  if (label != "PUBLIC KEY") {
    throw std::runtime_error("a PEM block of kind \"" + std::string(label) + "\", not a PUBLIC KEY");
  }
  std::string body;
  for (;;) {
    if (rest.empty()) throw std::runtime_error("a PEM public key without its \"-----END PUBLIC KEY-----\" line");
    const std::string_view line = take_line(rest);
    if (line == "-----END PUBLIC KEY-----") break;
    body.append(line);
  }
  for (const char c : rest) {
    if (c != '\n' && c != '\r') throw std::runtime_error("text after the PEM public key's end line");
  }
  std::optional<std::string> der = decode_base64(body);
  if (!der) throw std::runtime_error("a PEM public key whose body is not base64");
  return std::move(*der);
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) library_failure("cannot start SHA-256");
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) library_failure("SHA-256 failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size() ||
      EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    library_failure("SHA-256 failed");
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text.push_back("0123456789abcdef"[byte >> 4]);
    text.push_back("0123456789abcdef"[byte & 0xF]);
  }
  return text;
}

std::string base64(std::span<const unsigned char> bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // OpenSSL's decoder passes over blanks and takes some junk; the one spelling that encoding the
  // result gives back is the only one accepted.
  if (text.empty() || text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  std::string bytes(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  ERR_clear_error();
  if (length < 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  bytes.resize(static_cast<std::size_t>(length) - padding);
  if (base64(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) != text) return std::nullopt;
  return bytes;
}

Ed25519PublicKey::Ed25519PublicKey(PrivateKey key) : key_(std::move(key)) {
  id_ = lower_hex(sha256(der_of(*key_))).substr(0, 16);
}

Ed25519PublicKey Ed25519PublicKey::from_pem(std::string_view pem) {
  ERR_clear_error();
  const std::string der = strict_pem_body(pem);
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  PrivateKey key(d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size())));
  if (!key) {
    ERR_clear_error();
    throw std::runtime_error("a PEM public key that OpenSSL cannot read");
  }
  if (at != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    throw std::runtime_error("a PEM public key with bytes after the key");
  }
  if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
    const std::string kind = kind_of_key(*key);
    ERR_clear_error();
    throw std::runtime_error("an " + kind + " key, not an Ed25519 key");
  }
  return Ed25519PublicKey(std::move(key));
}

bool Ed25519PublicKey::verifies(std::string_view message, const Ed25519Signature& signature) const {
  const SignContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    library_failure("cannot start an Ed25519 verification");
  }
  const int verdict = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  return verdict == 1;
}

std::string Ed25519PublicKey::pem() const {
  return written([this](BIO* out) { return PEM_write_bio_PUBKEY(out, key_.get()); });
}

Ed25519SigningKey Ed25519SigningKey::generate() {
  PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) library_failure("cannot make an Ed25519 key");
  return Ed25519SigningKey(std::move(key));
}

Ed25519SigningKey Ed25519SigningKey::from_pem(std::string_view pem) {
  ERR_clear_error();
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::runtime_error("file too large");
  const Bio source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!source) library_failure("out of memory");
  PrivateKey key(PEM_read_bio_PrivateKey(source.get(), nullptr, nullptr, nullptr));
  if (!key) library_failure("not a PEM private key");
  if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
    const std::string kind = kind_of_key(*key);
    throw std::runtime_error("an " + kind + " key, not an Ed25519 key");
  }
  return Ed25519SigningKey(std::move(key));
}

std::string Ed25519SigningKey::private_pem() const {
  return written([this](BIO* out) {
    return PEM_write_bio_PrivateKey(out, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

Ed25519PublicKey Ed25519SigningKey::public_key() const { return Ed25519PublicKey(public_half(*key_)); }

Ed25519Signature Ed25519SigningKey::sign(std::string_view message) const {
  const SignContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    library_failure("cannot start an Ed25519 signature");
  }
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  if (EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != signature.size()) {
    library_failure("cannot sign");
  }
  return signature;
}

}  // namespace vandrel::link
