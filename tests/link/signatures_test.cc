// Ed25519 keys as publishers hand them out, signatures over exact bytes, and the strict base64 of
// a manifest's signature lines.

#include "link/signatures.h"

#include "link/background_sha256.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vandrel::link {
namespace {

// Made by `openssl genpkey -algorithm ed25519 | openssl pkey -pubout`; its id by
// `openssl pkey -pubin -outform DER | sha256sum | cut -c1-16`.
constexpr const char* kPublisherKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA3H+7CQl3NgUJIB32PAVFqUYgHES7NmXWLTJHlqATrMk=\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kPublisherKeyId = "03f8e755b44bcfb9";

constexpr const char* kX25519Key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VuAyEAW/fw9NtpYi0J9zbILLD1edSouOogkCJAhcnrkvSZHlM=\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kRsaKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCk6WpI1LePoBNwKm2r/6m39K8Y\n"
    "cXOQX6SY1jhHRZoYG5q1OJJewlcnwaQzHqloiE3DV3kSJ4U6tJaHJxZNw5Mi2sIU\n"
    "sCCJW6XfCy05E59qjLFMOD/c9/CNDkNrvLHEGzN973s6SSk7Q/r8Hnm0vsBBLbxr\n"
    "LhDue7MSQP7ETUulZQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

TEST(SignaturesTest, AKeysIdIsThatOfItsDerAndOnlyItsSignatureOverTheExactBytesVerifies) {
  EXPECT_EQ(Ed25519PublicKey::from_pem(kPublisherKey).id(), kPublisherKeyId);
  // Line ends of another system read as well.
  std::string crlf = kPublisherKey;
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  EXPECT_EQ(Ed25519PublicKey::from_pem(crlf).id(), kPublisherKeyId);

  const Ed25519SigningKey signer = Ed25519SigningKey::generate();
  const Ed25519SigningKey other = Ed25519SigningKey::generate();
  const Ed25519PublicKey key = Ed25519PublicKey::from_pem(signer.public_key().pem());
  EXPECT_EQ(key.id(), signer.public_key().id());
  EXPECT_EQ(Ed25519SigningKey::from_pem(signer.private_pem()).public_key().id(), key.id());
  EXPECT_NE(other.public_key().id(), key.id());

  const std::string message = "vandrel-patch-manifest 1\npatch-time 1800000000\n";
  Ed25519Signature signature = signer.sign(message);
  EXPECT_TRUE(key.verifies(message, signature));
  EXPECT_FALSE(key.verifies(message + "file x", signature));
  EXPECT_FALSE(key.verifies(message.substr(1), signature));
  EXPECT_FALSE(other.public_key().verifies(message, signature));
  signature[10] ^= 1;
  EXPECT_FALSE(key.verifies(message, signature));
}

TEST(SignaturesTest, WhatIsNotOneEd25519PublicKeyIsRefusedSayingWhatItIs) {
  const std::string private_pem = Ed25519SigningKey::generate().private_pem();
  struct Case {
    std::string pem;
    const char* says;
  };
  const Case cases[] = {
      {private_pem, "a private key, not a public key"},
      {kRsaKey, "an RSA key, not an Ed25519 key"},
      {kX25519Key, "an X25519 key, not an Ed25519 key"},
      {std::string(kPublisherKey) + "junk\n", "text after the PEM public key's end line"},
      {std::string(kPublisherKey) + kPublisherKey, "text after the PEM public key's end line"},
      {"junk\n" + std::string(kPublisherKey), "does not begin with"},
      {"", "does not begin with"},
      {"-----BEGIN CERTIFICATE-----\nMII=\n-----END CERTIFICATE-----\n", "a PEM block of kind \"CERTIFICATE\""},
      {"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA3H+7CQl3NgUJIB32PAVFqUYgHES7NmXWLTJHlqATrMk=\n",
       "without its \"-----END PUBLIC KEY-----\" line"},
      {"-----BEGIN PUBLIC KEY-----\nMCow BQYDK2VwAyEA3H+7CQl3NgUJIB32PAVFqUYgHES7NmXWLTJHlqATrMk=\n-----END PUBLIC KEY-----\n",
       "whose body is not base64"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "that OpenSSL cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pem);
    try {
      (void)Ed25519PublicKey::from_pem(c.pem);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.says), std::string::npos) << failure.what();
    }
  }
}

TEST(SignaturesTest, Base64DecodesOnlyTheOneSpellingThatEncodingGives) {
  const std::string bytes("\x00\xff\x10signature", 12);
  const std::string text = base64(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  EXPECT_EQ(decode_base64(text), bytes);
  EXPECT_EQ(decode_base64("YQ=="), "a");
  EXPECT_EQ(decode_base64("YWI="), "ab");
  EXPECT_EQ(decode_base64("YWJj"), "abc");
  for (const char* bad : {"", "YQ", "YQ=", "YR==", "YQ==YQ==", " YQ==", "YQ==\n", "Y Q=", "YQ!=", "Y===", "=YQ="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_base64(bad), std::nullopt);
  }
}

TEST(SignaturesTest, Sha256InPiecesIsTheDigestOfTheWhole) {
  EXPECT_EQ(lower_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 pieces;
  pieces.update("ab");
  pieces.update("");
  pieces.update("c");
  EXPECT_EQ(lower_hex(pieces.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Afresh after finish().
  pieces.update("abc");
  EXPECT_EQ(lower_hex(pieces.finish()), lower_hex(sha256("abc")));
}

// Two buffers taken in turn, as a large file's pieces are received: each is refilled only once
// update() of the other has returned, and the digest is that of the whole.
TEST(SignaturesTest, AHashOnAThreadOfItsOwnIsTheDigestOfEveryPieceInOrder) {
  std::string whole;
  BackgroundSha256 aside;
  std::string buffers[2];
  for (int i = 0; i < 200; ++i) {
    std::string& buffer = buffers[i % 2];
    buffer.assign(static_cast<std::size_t>(1000 + i * 37), static_cast<char>('a' + i % 26));
    whole += buffer;
    aside.update(buffer);
  }
  EXPECT_EQ(lower_hex(aside.finish()), lower_hex(sha256(whole)));
  // One that is dropped with a piece under way waits for it.
  auto dropped = std::make_unique<BackgroundSha256>();
  dropped->update(whole);
  dropped.reset();
}

}  // namespace
}  // namespace vandrel::link
