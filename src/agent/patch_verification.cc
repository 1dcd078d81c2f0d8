#include "agent/patch_verification.h"

#include <string_view>
#include <vector>

#include "agent/patch_manifest.h"

namespace vandrel::agent {

namespace {

Rejection rejected(RejectionKind kind, std::string reason) { return Rejection{kind, std::move(reason)}; }

std::optional<Rejection> check_signatures(std::string_view manifest, const ManifestSignatures& signatures,
                                          const TrustedKeys& keys) {
  const std::string_view signed_bytes = manifest.substr(0, signatures.signed_length);
  std::string signed_by;
  for (const ManifestSignature& signature : signatures.signatures) {
    const link::Ed25519PublicKey* key = keys.find(signature.key_id);
    if (key != nullptr && key->verifies(signed_bytes, signature.signature)) return std::nullopt;
    if (!signed_by.empty()) signed_by += ", ";
    signed_by += signature.key_id;
    if (key != nullptr) signed_by += " (does not verify)";
  }
  std::string reason = "no signature by a trusted key (trusted: " + keys.ids() + "; signed by: " +
                       (signed_by.empty() ? std::string("nobody") : signed_by);
  if (!keys.folder_problem.empty()) reason += "; " + keys.folder_problem;
  return rejected(RejectionKind::signature, reason + ")");
}

std::optional<Rejection> check_files(const std::vector<ManifestFile>& listed,
                                     const std::map<std::string, StagedContent>& staged) {
  // Both are sorted bytewise by path: one walk through the two finds every difference.
  std::vector<std::string> differences;
  auto file = listed.begin();
  auto content = staged.begin();
  while (file != listed.end() || content != staged.end()) {
    if (content == staged.end() || (file != listed.end() && file->path < content->first)) {
      differences.push_back(file->path + ": in the manifest but not delivered");
      ++file;
    } else if (file == listed.end() || content->first < file->path) {
      differences.push_back(content->first + ": delivered but not in the manifest");
      ++content;
    } else {
      if (content->second.size != file->size) {
        differences.push_back(file->path + ": " + std::to_string(content->second.size) + " bytes, the manifest says " +
                              std::to_string(file->size));
      } else if (link::lower_hex(content->second.sha256) != file->sha256) {
        differences.push_back(file->path + ": SHA-256 differs from the manifest");
      }
      ++file;
      ++content;
    }
  }
  if (differences.empty()) return std::nullopt;
  std::string reason = differences.front();
  if (differences.size() == 2) reason += " (and 1 more file differs)";
  if (differences.size() > 2) reason += " (and " + std::to_string(differences.size() - 1) + " more files differ)";
  return rejected(RejectionKind::files, reason);
}

}  // namespace

const char* rejection_label(RejectionKind kind) {
  switch (kind) {
    case RejectionKind::no_manifest: return "no_manifest";
    case RejectionKind::malformed: return "malformed";
    case RejectionKind::signature: return "signature";
    case RejectionKind::patch_time: return "patch_time";
    case RejectionKind::expired: return "expired";
    case RejectionKind::files: return "files";
  }
  return "malformed";
}

std::optional<Rejection> verify_patch_contents(const std::optional<DeliveredManifest>& manifest,
                                               const TrustedKeys& keys, const std::string& patch_time,
                                               std::chrono::system_clock::time_point now,
                                               const std::map<std::string, StagedContent>& staged) {
  const bool signing = keys.required();
  if (!manifest) {
    if (!signing) return std::nullopt;
    return rejected(RejectionKind::no_manifest, "no manifest came with it, and this host runs only signed patches");
  }
  if (manifest->too_large) {
    return rejected(RejectionKind::malformed,
                    "the manifest is larger than the " + std::to_string(kManifestLimit >> 20) + " MiB it may be");
  }
  PatchManifest body;
  try {
    const ManifestSignatures signatures = read_manifest_signatures(manifest->bytes);
    if (signing) {
      if (std::optional<Rejection> unsigned_patch = check_signatures(manifest->bytes, signatures, keys)) {
        return unsigned_patch;
      }
    }
    body = parse_manifest_body(std::string_view(manifest->bytes).substr(0, signatures.signed_length));
  } catch (const ManifestError& failure) {
    return rejected(RejectionKind::malformed, std::string("the manifest is malformed: ") + failure.what());
  }
  if (body.patch_time != patch_time) {
    return rejected(RejectionKind::patch_time, "the manifest is for patch time " + body.patch_time);
  }
  // Compared in seconds: an expiry far from today (the year 1015 or 9999) is beyond what the
  // clock's nanoseconds can hold.
  if (body.expires && *body.expires <= std::chrono::floor<std::chrono::seconds>(now)) {
    return rejected(RejectionKind::expired, "the manifest expired at " + body.expires_text);
  }
  return check_files(body.files, staged);
}

}  // namespace vandrel::agent
