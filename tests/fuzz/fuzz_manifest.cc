// A patch's manifest as the agent reads it: the fuzz input is the manifest's bytes.
//
// Invariants: reading either fails with a ManifestError or takes only printable ASCII lines ended
// by LF, the signed bytes end at a line's end, every signature line is well formed; the signed
// bytes then either fail to parse or are the canonical text of what they hold (writing the
// parsed manifest again gives the same bytes: one spelling for everything), every path spells
// the bytes it names in the one way the escape gives, and a patch whose staged files are exactly
// the ones listed passes the verification of a host without keys (unless it has expired).

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "agent/patch_manifest.h"
#include "agent/patch_verification.h"
#include "agent/trusted_keys.h"
#include "fuzz_support.h"

namespace {

using vandrel::fuzz::require;

// A hex digit of either case.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The bytes a path names.
std::string decoded(const std::string& path) {
  std::string bytes;
  for (std::size_t at = 0; at < path.size(); ++at) {
    if (path[at] == '%') {
      bytes.push_back(static_cast<char>(hex_value(path[at + 1]) * 16 + hex_value(path[at + 2])));
      at += 2;
    } else {
      bytes.push_back(path[at]);
    }
  }
  return bytes;
}

}  // namespace

// libFuzzer names the entry point.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string manifest(vandrel::fuzz::as_text(data, size));
  vandrel::agent::ManifestSignatures signatures;
  try {
    signatures = vandrel::agent::read_manifest_signatures(manifest);
  } catch (const vandrel::agent::ManifestError&) {
    return 0;
  }
  require(!manifest.empty() && manifest.back() == '\n', "every line ends with a line feed");
  for (const char c : manifest) require(c == '\n' || (c >= 0x20 && c <= 0x7E), "only printable ASCII is taken");
  require(manifest.find("\n\n") == std::string::npos && manifest.front() != '\n', "no empty line is taken");
  require(signatures.signed_length <= manifest.size(), "the signed bytes are within the manifest");
  require(signatures.signed_length == 0 || manifest[signatures.signed_length - 1] == '\n',
          "the signed bytes end at a line's end");
  for (const auto& signature : signatures.signatures) require(signature.key_id.size() == 16, "a key id has 16 digits");
  require(signatures.signatures.empty() == (signatures.signed_length == manifest.size()),
          "the signed bytes end where the first signature begins");

  const std::string body = manifest.substr(0, signatures.signed_length);
  vandrel::agent::PatchManifest parsed;
  try {
    parsed = vandrel::agent::parse_manifest_body(body);
  } catch (const vandrel::agent::ManifestError&) {
    return 0;
  }
  require(vandrel::agent::manifest_body(parsed.patch_time, parsed.expires_text, parsed.files) == body,
          "what is read writes back to the same bytes");
  std::map<std::string, vandrel::agent::StagedContent> staged;
  for (const auto& file : parsed.files) {
    require(vandrel::agent::escape_manifest_path(decoded(file.path)) == file.path, "a path has one spelling");
    vandrel::agent::StagedContent content;
    content.size = file.size;
    for (std::size_t i = 0; i < content.sha256.size(); ++i) {
      content.sha256[i] = static_cast<unsigned char>(hex_value(file.sha256[2 * i]) * 16 + hex_value(file.sha256[2 * i + 1]));
    }
    require(staged.emplace(file.path, content).second, "no path is listed twice");
  }
  // The earliest time the clock holds (in 1677): only an expiry before it is past.
  const auto now = std::chrono::system_clock::time_point::min();
  const auto rejection = vandrel::agent::verify_patch_contents(
      vandrel::agent::DeliveredManifest{manifest, false}, vandrel::agent::TrustedKeys{}, parsed.patch_time, now, staged);
  const bool expired = parsed.expires && *parsed.expires <= std::chrono::floor<std::chrono::seconds>(now);
  require(rejection.has_value() == expired, "exactly the files listed pass a host without keys, unless expired");
  require(!expired || rejection->kind == vandrel::agent::RejectionKind::expired, "a manifest past its expiry is refused as such");
  return 0;
}
