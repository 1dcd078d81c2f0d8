#include "support/signed_patches.h"

#include <sys/stat.h>

#include <fstream>

#include "agent/patch_manifest.h"

namespace vandrel::testing {

std::string signed_manifest(const std::string& patch_time, const ManifestContents& files,
                            const std::vector<const link::Ed25519SigningKey*>& signers, const std::string& expires) {
  std::vector<agent::ManifestFile> listed;
  for (const auto& [path, content] : files) {
    listed.push_back({path, link::lower_hex(link::sha256(content)), content.size()});
  }
  const std::string body = agent::manifest_body(patch_time, expires, listed);
  std::string manifest = body;
  for (const link::Ed25519SigningKey* signer : signers) {
    manifest += agent::signature_line(signer->public_key().id(), signer->sign(body));
  }
  return manifest;
}

const link::Ed25519SigningKey& publisher_key() {
  static const link::Ed25519SigningKey key = link::Ed25519SigningKey::generate();
  return key;
}

const link::Ed25519SigningKey& stranger_key() {
  static const link::Ed25519SigningKey key = link::Ed25519SigningKey::generate();
  return key;
}

void trust_key(const std::filesystem::path& folder, const std::string& name, const link::Ed25519PublicKey& key) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / name;
  std::ofstream(file, std::ios::binary) << key.pem();
  ::chmod(file.c_str(), 0644);
}

}  // namespace vandrel::testing
