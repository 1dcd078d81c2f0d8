// A trusted key file as the agent reads it: the fuzz input is the file's text.
//
// Invariants: the text is refused with a std::runtime_error, or it is one PEM public key block
// (and line ends) of an Ed25519 key, whose id is 16 lowercase hex digits and whose own PEM
// reads back as the same key.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "link/signatures.h"

// libFuzzer names the entry point.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vandrel::fuzz::as_text(data, size));
  try {
    const vandrel::link::Ed25519PublicKey key = vandrel::link::Ed25519PublicKey::from_pem(text);
    vandrel::fuzz::require(text.starts_with("-----BEGIN PUBLIC KEY-----"), "a key is read only from its block");
    vandrel::fuzz::require(key.id().size() == 16 && key.id().find_first_not_of("0123456789abcdef") == std::string::npos,
                           "a key id is 16 lowercase hex digits");
    vandrel::fuzz::require(vandrel::link::Ed25519PublicKey::from_pem(key.pem()).id() == key.id(),
                           "a key's own PEM reads back as the same key");
  } catch (const std::runtime_error&) {
    // Refused, saying why: what a key file that is not a key must do.
  }
  return 0;
}
