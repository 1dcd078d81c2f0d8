// The publishers' keys a host trusts: the files "*.pub" directly in the agent's "trusted_keys"
// folder, each a PEM Ed25519 public key, read afresh for each patch.
//
// Signing fails closed: a "*.pub" that is not a usable key (another kind of key, a private key,
// junk, a FIFO, a folder, a file another account may write) still counts as there, so that every
// patch must be signed, and is named with what is wrong with it. A folder that exists but cannot
// be read, is not a folder, or that another account may write, counts the same: no key is usable
// and every patch is refused until it is mended (a folder into which anyone may drop a key is no
// trust at all). No folder, or no "*.pub" in it: signing is off. A fault of the host while they
// are read (an I/O error, no descriptor left) throws local::HostFault: it says nothing of any
// patch, and the caller tries again later.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "link/signatures.h"

namespace vandrel::agent {

struct TrustedKeyFile {
  std::string name;  // the file's name in the folder
  std::optional<link::Ed25519PublicKey> key;
  std::string problem;  // why it is not usable; empty when it is
};

struct TrustedKeys {
  std::vector<TrustedKeyFile> files;  // by name
  // Why the folder itself cannot be used; empty when it can (or is not there).
  std::string folder_problem;

  // Whether every patch must be signed.
  bool required() const { return !files.empty() || !folder_problem.empty(); }
  // The key that has `id`, when one usable file holds it.
  const link::Ed25519PublicKey* find(const std::string& id) const;
  // The usable keys' ids, in file order and each once, e.g. "3f2a9c01d4e5b6a7, 0123456789abcdef".
  std::string ids() const;
};

TrustedKeys read_trusted_keys(const std::filesystem::path& folder);

}  // namespace vandrel::agent
