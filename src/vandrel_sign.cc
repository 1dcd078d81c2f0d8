// vandrel-sign: the publishers' side of signed patches. Makes a key pair, writes the manifest of
// a patch folder (every file under it, as a vandrel serves the folder) signed with a key, adds the
// signature of a second key during a rotation, and verifies a folder as a host would.
//
//   vandrel-sign keygen NAME
//   vandrel-sign sign --key NAME.key --patch-time N [--expires YYYY-MM-DDThh:mm:ssZ] FOLDER
//   vandrel-sign add-signature --key OTHER.key FOLDER
//   vandrel-sign verify --keys DIR [--patch-time N] FOLDER
//
// Exit status: 0 done (verified), 1 a failure or a folder that does not verify, 2 a usage error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "agent/patch_manifest.h"
#include "agent/patch_verification.h"
#include "agent/trusted_keys.h"
#include "base/unique_fd.h"
#include "base/whole_file.h"
#include "link/signatures.h"

namespace {

using vandrel::agent::kManifestName;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: vandrel-sign keygen NAME\n"
    "       vandrel-sign sign --key NAME.key --patch-time N [--expires YYYY-MM-DDThh:mm:ssZ] FOLDER\n"
    "       vandrel-sign add-signature --key OTHER.key FOLDER\n"
    "       vandrel-sign verify --keys DIR [--patch-time N] FOLDER\n";

std::string files_text(std::size_t count) { return std::to_string(count) + (count == 1 ? " file" : " files"); }

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::map<std::string, std::string> named;
  std::vector<std::string> plain;
};

Options options_of(int argc, char** argv, int from, const std::vector<std::string>& known) {
  Options options;
  for (int i = from; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--")) {
      if (std::find(known.begin(), known.end(), argument) == known.end()) throw UsageError("unknown option " + argument);
      if (i + 1 >= argc) throw UsageError(argument + " needs a value");
      options.named[argument] = argv[++i];
    } else {
      options.plain.push_back(argument);
    }
  }
  return options;
}

const std::string& required(const Options& options, const std::string& name) {
  const auto found = options.named.find(name);
  if (found == options.named.end()) throw UsageError(name + " is required");
  return found->second;
}

std::string one_folder(const Options& options) {
  if (options.plain.size() != 1) throw UsageError("one FOLDER is required");
  return options.plain.front();
}

// Writes `content` as `path` with `mode`, whole or not at all: into a new file beside it, synced,
// then renamed over it. With `exclusive`, an existing file is never replaced.
void write_file(const fs::path& path, const std::string& content, mode_t mode, bool exclusive) {
  if (exclusive && fs::exists(fs::symlink_status(path))) throw std::runtime_error(path.string() + " exists already");
  const fs::path temporary = path.string() + ".new";
  const vandrel::base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) throw std::runtime_error("cannot create " + temporary.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || ::fchmod(fd.get(), mode) != 0) {
      ::unlink(temporary.c_str());
      throw std::runtime_error("cannot write " + temporary.string() + ": " + std::strerror(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || (exclusive ? ::link(temporary.c_str(), path.c_str()) : ::rename(temporary.c_str(), path.c_str())) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error));
  }
  if (exclusive) ::unlink(temporary.c_str());
}

// Every file the vandrel serves from `folder` (its regular files, links to files followed, as a
// walk of the folder finds them), the manifest left out, with its size and SHA-256.
std::map<std::string, vandrel::agent::StagedContent> contents_of(const fs::path& folder) {
  if (!fs::is_directory(folder)) throw std::runtime_error(folder.string() + " is not a folder");
  std::map<std::string, vandrel::agent::StagedContent> contents;
  std::vector<char> buffer(std::size_t{1} << 20);
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string joined;
    for (const fs::path& part : fs::relative(it->path(), folder)) {
      if (!joined.empty()) joined += '/';
      joined += part.string();
    }
    if (joined == kManifestName) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + it->path().string());
    vandrel::link::Sha256 hash;
    vandrel::agent::StagedContent content;
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      hash.update(std::string_view(buffer.data(), got));
      content.size += got;
    }
    if (in.bad()) throw std::runtime_error("cannot read " + it->path().string());
    content.sha256 = hash.finish();
    contents.emplace(vandrel::agent::escape_manifest_path(joined), content);
  }
  return contents;
}

int keygen(const Options& options) {
  if (options.plain.size() != 1 || !options.named.empty()) throw UsageError("keygen takes one NAME");
  const std::string& name = options.plain.front();
  const vandrel::link::Ed25519SigningKey key = vandrel::link::Ed25519SigningKey::generate();
  const vandrel::link::Ed25519PublicKey public_key = key.public_key();
  write_file(name + ".key", key.private_pem(), 0600, true);
  write_file(name + ".pub", public_key.pem(), 0644, true);
  std::cout << public_key.id() << "\n";
  return 0;
}

int sign(const Options& options) {
  const std::string folder = one_folder(options);
  const std::string& patch_time = required(options, "--patch-time");
  if (patch_time.empty() || patch_time.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError("--patch-time takes decimal digits");
  }
  std::string expires;
  if (const auto found = options.named.find("--expires"); found != options.named.end()) {
    if (!vandrel::agent::parse_expiry(found->second)) throw UsageError("--expires takes YYYY-MM-DDThh:mm:ssZ");
    expires = found->second;
  }
  const vandrel::link::Ed25519SigningKey key =
      vandrel::link::Ed25519SigningKey::from_pem(vandrel::base::read_whole_file(required(options, "--key")));
  std::vector<vandrel::agent::ManifestFile> files;
  for (const auto& [path, content] : contents_of(folder)) {
    files.push_back({path, vandrel::link::lower_hex(content.sha256), content.size});
  }
  const std::string body = vandrel::agent::manifest_body(patch_time, expires, files);
  const std::string id = key.public_key().id();
  write_file(fs::path(folder) / kManifestName, body + vandrel::agent::signature_line(id, key.sign(body)), 0644, false);
  std::cout << "signed patch " << patch_time << ": " << files_text(files.size()) << ", key " << id << "\n";
  return 0;
}

int add_signature(const Options& options) {
  const fs::path manifest_path = fs::path(one_folder(options)) / kManifestName;
  const vandrel::link::Ed25519SigningKey key =
      vandrel::link::Ed25519SigningKey::from_pem(vandrel::base::read_whole_file(required(options, "--key")));
  const std::string manifest = vandrel::base::read_whole_file(manifest_path, vandrel::agent::kManifestLimit);
  const vandrel::agent::ManifestSignatures signatures = vandrel::agent::read_manifest_signatures(manifest);
  const std::string body = manifest.substr(0, signatures.signed_length);
  vandrel::agent::parse_manifest_body(body);
  const std::string id = key.public_key().id();
  for (const vandrel::agent::ManifestSignature& signature : signatures.signatures) {
    if (signature.key_id == id) throw std::runtime_error(manifest_path.string() + " is signed by key " + id + " already");
  }
  write_file(manifest_path, manifest + vandrel::agent::signature_line(id, key.sign(body)), 0644, false);
  std::cout << "added the signature of key " << id << "\n";
  return 0;
}

int verify(const Options& options) {
  const fs::path folder = one_folder(options);
  const vandrel::agent::TrustedKeys keys = vandrel::agent::read_trusted_keys(required(options, "--keys"));
  if (!keys.folder_problem.empty()) throw std::runtime_error(keys.folder_problem);
  for (const vandrel::agent::TrustedKeyFile& file : keys.files) {
    if (!file.key) std::cerr << "vandrel-sign: warning: " << file.name << ": not a usable key (" << file.problem << ")\n";
  }
  if (!keys.required()) throw std::runtime_error("no \"*.pub\" key in " + required(options, "--keys"));
  const fs::path manifest_path = folder / kManifestName;
  std::optional<vandrel::agent::DeliveredManifest> manifest;
  std::error_code error;
  if (fs::exists(manifest_path, error)) {
    manifest.emplace();
    if (fs::file_size(manifest_path) > vandrel::agent::kManifestLimit) {
      manifest->too_large = true;
    } else {
      manifest->bytes = vandrel::base::read_whole_file(manifest_path, vandrel::agent::kManifestLimit);
    }
  }
  std::string patch_time;
  if (const auto found = options.named.find("--patch-time"); found != options.named.end()) {
    patch_time = found->second;
  } else if (manifest && !manifest->too_large) {
    // The manifest's own time, once its bytes verify: the check of the time alone is left out.
    try {
      const auto signatures = vandrel::agent::read_manifest_signatures(manifest->bytes);
      patch_time = vandrel::agent::parse_manifest_body(std::string_view(manifest->bytes).substr(0, signatures.signed_length)).patch_time;
    } catch (const vandrel::agent::ManifestError&) {
      // Said by the verification below, with the line.
    }
  }
  const std::map<std::string, vandrel::agent::StagedContent> contents = contents_of(folder);
  const std::optional<vandrel::agent::Rejection> rejection =
      vandrel::agent::verify_patch_contents(manifest, keys, patch_time, std::chrono::system_clock::now(), contents);
  if (rejection) {
    std::cerr << "vandrel-sign: patch " << (patch_time.empty() ? std::string("(no time)") : patch_time)
              << " would be rejected: " << rejection->reason << "\n";
    return 1;
  }
  std::cout << "verified: patch " << patch_time << ", " << files_text(contents.size()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw UsageError("a command is required");
    const std::string command = argv[1];
    if (command == "keygen") return keygen(options_of(argc, argv, 2, {}));
    if (command == "sign") return sign(options_of(argc, argv, 2, {"--key", "--patch-time", "--expires"}));
    if (command == "add-signature") return add_signature(options_of(argc, argv, 2, {"--key"}));
    if (command == "verify") return verify(options_of(argc, argv, 2, {"--keys", "--patch-time"}));
    throw UsageError("unknown command " + command);
  } catch (const UsageError& failure) {
    std::cerr << "vandrel-sign: " << failure.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& failure) {
    std::cerr << "vandrel-sign: " << failure.what() << "\n";
    return 1;
  }
}
