// A patch's manifest (the file record ".vandrel-patch-manifest" in the server folder): the
// publisher's list of every file the patch delivers, with its size and SHA-256, bound to the patch
// time, and the Ed25519 signatures over it. Its format is an interface that publishers' pipelines
// write without our tool, so it is read strictly, a line at a time:
//
//   vandrel-patch-manifest 1
//   patch-time <digits>
//   expires <YYYY-MM-DDThh:mm:ssZ>                     (optional)
//   file <sha256, 64 lowercase hex> <size> <path>     (sorted bytewise by path, none twice)
//   signature ed25519 <key id> <base64 of 64 bytes>   (one or more; nothing else after the first)
//
// Every line ends in LF; no CR, no empty line, nothing but printable ASCII (a path's other bytes are
// written %XX). A signature signs the bytes up to and including the LF before the first signature
// line. read_manifest_signatures() takes the lines apart and reads only the signatures, so that
// the signed bytes are checked before anything in them is trusted; parse_manifest_body() then
// reads those bytes. Both throw ManifestError, whose text begins with the line it is about.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "link/signatures.h"

namespace vandrel::agent {

// The file record's name, and what the agent keeps of the manifest's bytes.
inline constexpr std::string_view kManifestName = ".vandrel-patch-manifest";
// Enough for a patch of some 300,000 files; a longer one is refused without being held.
inline constexpr std::size_t kManifestLimit = std::size_t{32} << 20;
// A path of 4,096 bytes each written %XX, and the rest of its line.
inline constexpr std::size_t kManifestLineLimit = 16384;

class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ManifestFile {
  std::string path;    // as written: escaped
  std::string sha256;  // 64 lowercase hex digits
  std::uint64_t size = 0;
  bool operator==(const ManifestFile&) const = default;
};

struct ManifestSignature {
  std::string key_id;
  link::Ed25519Signature signature{};
  std::size_t line = 0;
};

struct ManifestSignatures {
  // The signed bytes are the first `signed_length` of the manifest.
  std::size_t signed_length = 0;
  std::vector<ManifestSignature> signatures;
};

struct PatchManifest {
  std::string patch_time;
  std::string expires_text;  // as written, empty without an expiry
  std::optional<std::chrono::sys_seconds> expires;
  std::vector<ManifestFile> files;  // as listed: sorted by path
};

ManifestSignatures read_manifest_signatures(std::string_view manifest);
PatchManifest parse_manifest_body(std::string_view signed_bytes);

// The path a manifest lists for the target whose parts below the server folder are joined with
// "/" in `joined` (no empty part): each byte outside A-Z a-z 0-9 - . _ ~ / written %XX.
std::string escape_manifest_path(std::string_view joined);

// The expiry text for `when` ("2027-01-31T00:00:00Z"), and back (nullopt when it is not one).
std::string expiry_text(std::chrono::sys_seconds when);
std::optional<std::chrono::sys_seconds> parse_expiry(std::string_view text);

// The signed part of a manifest, as the publishers' tool writes it: the files sorted here.
std::string manifest_body(const std::string& patch_time, const std::string& expires_text,
                          std::vector<ManifestFile> files);
std::string signature_line(const std::string& key_id, const link::Ed25519Signature& signature);

}  // namespace vandrel::agent
