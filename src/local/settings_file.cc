#include "local/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "link/utf8.h"
#include "local/file_io.h"
#include "local/text_file.h"
#include "local/unique_fd.h"

namespace vandrel::local {
namespace {

// A key and where its value sits in a matching line: from character `begin` to the line end,
// less `drop_end` characters (the closing quote of an address).
struct Key {
  std::string_view text;
  std::size_t begin;
  std::size_t drop_end;
};

constexpr Key kPatchUnixtime{"PATCH_UNIXTIME = ", 17, 0};
constexpr Key kSecondVandrelIp{"SECOND_VANDREL_IP = ", 21, 1};
constexpr Key kSecondVandrelPort{"SECOND_VANDREL_PORT = ", 22, 0};
constexpr Key kVandrelIp{"VANDREL_IP = ", 14, 1};
constexpr Key kVandrelPort{"VANDREL_PORT = ", 15, 0};

bool matches(std::string_view line, const Key& key) {
  return line.find(key.text) != std::string_view::npos;
}

std::string cut_value(std::string_view line, const Key& key) {
  const std::size_t length = link::utf8_length(line);
  if (length < key.drop_end) return {};
  return std::string(link::utf8_slice(line, key.begin, length - key.drop_end));
}

// A new file beside the target that is removed again unless it was renamed into place.
class ReplacementFile {
 public:
  explicit ReplacementFile(const std::filesystem::path& target)
      : path_(target.parent_path() / ("." + target.filename().string() + ".XXXXXX")) {
    std::string pattern = path_.string();
    fd_.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd_) throw std::runtime_error(errno_text("cannot create a file beside", target));
    path_ = pattern;
  }
  ~ReplacementFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  void commit(const std::filesystem::path& target) {
    if (::fsync(fd_.get()) != 0) throw std::runtime_error(errno_text("cannot flush", path_));
    fd_.reset();
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throw std::runtime_error(errno_text("cannot replace", target));
    }
    committed_ = true;
    // The rename itself reaches the disk with the folder; losing it in a crash only brings back
    // the old, whole file, so a failure here is not worth failing the rewrite for.
    UniqueFd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
  }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace

std::string read_patch_unixtime(const std::filesystem::path& settings_file) {
  const std::string content = read_file_bytes(settings_file);
  LineReader lines(content, settings_file.string());
  while (const auto line = lines.next()) {
    if (matches(line->text, kPatchUnixtime)) return cut_value(line->text, kPatchUnixtime);
  }
  return {};
}

VandrelAddresses read_vandrel_addresses(const std::filesystem::path& settings_file) {
  const std::string content = read_file_bytes(settings_file);
  LineReader lines(content, settings_file.string());
  VandrelAddresses addresses;
  // "VANDREL_IP = " also occurs inside "SECOND_VANDREL_IP = ", so the second vandrel's keys are
  // tried first and the first key that matches takes the line.
  const std::pair<const Key*, std::string*> keys[] = {
      {&kSecondVandrelIp, &addresses.second_ip},
      {&kSecondVandrelPort, &addresses.second_port},
      {&kVandrelIp, &addresses.ip},
      {&kVandrelPort, &addresses.port},
  };
  while (const auto line = lines.next()) {
    for (const auto& [key, value] : keys) {
      if (matches(line->text, *key)) {
        *value = cut_value(line->text, *key);
        break;
      }
    }
  }
  return addresses;
}

void write_patch_unixtime(const std::filesystem::path& settings_file, std::string_view patch_unixtime) {
  const std::string content = read_file_bytes(settings_file);
  std::string rewritten;
  rewritten.reserve(content.size() + patch_unixtime.size() + 1);
  LineReader lines(content, settings_file.string());
  while (const auto line = lines.next()) {
    if (matches(line->text, kPatchUnixtime)) {
      rewritten.append(kPatchUnixtime.text).append(patch_unixtime).push_back('\n');
    } else {
      rewritten.append(line->text);
      if (line->ended) rewritten.push_back('\n');
    }
  }

  struct stat old {};
  if (::stat(settings_file.c_str(), &old) != 0) {
    throw std::runtime_error(errno_text("cannot examine", settings_file));
  }
  ReplacementFile replacement(settings_file);
  // Owner first: changing the owner clears set-id bits that the mode must then bring back.
  if (::fchown(replacement.fd(), old.st_uid, old.st_gid) != 0) {
    throw std::runtime_error(errno_text("cannot give the owner of", settings_file) + " to " +
                             replacement.path().string());
  }
  if (::fchmod(replacement.fd(), old.st_mode & 07777) != 0) {
    throw std::runtime_error(errno_text("cannot set the mode of", replacement.path()));
  }
  if (!write_all(replacement.fd(), rewritten)) {
    throw std::runtime_error(errno_text("cannot write", replacement.path()));
  }
  replacement.commit(settings_file);
}

}  // namespace vandrel::local
