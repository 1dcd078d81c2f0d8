// Whether the files a patch staged are the ones its publisher listed and signed, decided at the
// patch's end and before anything of it is stopped, swapped in or run.
//
// With trusted keys (see TrustedKeys): a manifest came, it parses, a signature in it by a trusted
// key verifies over its signed bytes (checked before anything in them is read), its patch time is
// the patch's, it has not expired, and the staged targets are exactly its paths, each with its
// size and SHA-256. Without trusted keys, a patch without a manifest passes as it always did; one
// with a manifest must still keep every rule but the signature (its signature lines must be well
// formed): it guards against a corrupted copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent/trusted_keys.h"
#include "link/signatures.h"

namespace vandrel::agent {

// A staged file's content as it arrived.
struct StagedContent {
  std::uint64_t size = 0;
  link::Sha256Digest sha256{};
};

// The manifest's record: its bytes, unless it was larger than any manifest may be.
struct DeliveredManifest {
  std::string bytes;
  bool too_large = false;
};

enum class RejectionKind { no_manifest, malformed, signature, patch_time, expired, files };
// The label of the rejected-patches counter: "no_manifest", "malformed", "signature", "patch_time",
// "expired", "files".
const char* rejection_label(RejectionKind kind);
inline constexpr RejectionKind kRejectionKinds[] = {RejectionKind::no_manifest, RejectionKind::malformed,
                                                    RejectionKind::signature,   RejectionKind::patch_time,
                                                    RejectionKind::expired,     RejectionKind::files};

struct Rejection {
  RejectionKind kind;
  std::string reason;  // e.g. "tarvex/views.py: SHA-256 differs from the manifest"
};

// nullopt when the patch may be applied. `staged` holds each staged target by its manifest path.
std::optional<Rejection> verify_patch_contents(const std::optional<DeliveredManifest>& manifest,
                                               const TrustedKeys& keys, const std::string& patch_time,
                                               std::chrono::system_clock::time_point now,
                                               const std::map<std::string, StagedContent>& staged);

}  // namespace vandrel::agent
