// Signed patches for tests, made the way a publisher's pipeline makes them: the manifest of a set
// of files (their paths as a manifest writes them, and their contents) signed by any number of
// keys, and a public key laid in an installation's trusted keys folder.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "link/signatures.h"

namespace vandrel::testing {

using ManifestContents = std::vector<std::pair<std::string, std::string>>;

// The manifest of `files` for `patch_time`, signed by each of `signers` in turn.
std::string signed_manifest(const std::string& patch_time, const ManifestContents& files,
                            const std::vector<const link::Ed25519SigningKey*>& signers,
                            const std::string& expires = {});

// Two keys made once for the whole test binary: the publisher's, and one no host trusts.
const link::Ed25519SigningKey& publisher_key();
const link::Ed25519SigningKey& stranger_key();

// Writes `key` as `folder`/`name` (mode 0644), making the folder.
void trust_key(const std::filesystem::path& folder, const std::string& name, const link::Ed25519PublicKey& key);

}  // namespace vandrel::testing
