#include "local/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/whole_file.h"
#include "local/file_io.h"
#include "local/replacement_file.h"
#include "local/text_file.h"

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
  const std::size_t length = base::utf8_length(line);
  if (length < key.drop_end) return {};
  return std::string(base::utf8_slice(line, key.begin, length - key.drop_end));
}

}  // namespace

std::string read_patch_unixtime(const std::filesystem::path& settings_file) {
  const std::string content = base::read_whole_file(settings_file);
  LineReader lines(content, settings_file.string());
  while (const auto line = lines.next()) {
    if (matches(line->text, kPatchUnixtime)) return cut_value(line->text, kPatchUnixtime);
  }
  return {};
}

VandrelAddresses read_vandrel_addresses(const std::filesystem::path& settings_file) {
  const std::string content = base::read_whole_file(settings_file);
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

std::string with_patch_unixtime(std::string_view content, std::string_view patch_unixtime, const std::string& source) {
  std::string rewritten;
  rewritten.reserve(content.size() + patch_unixtime.size() + 1);
  LineReader lines(content, source);
  while (const auto line = lines.next()) {
    if (matches(line->text, kPatchUnixtime)) {
      rewritten.append(kPatchUnixtime.text).append(patch_unixtime).push_back('\n');
    } else {
      rewritten.append(line->text);
      if (line->ended) rewritten.push_back('\n');
    }
  }
  return rewritten;
}

std::filesystem::path settings_target(const std::filesystem::path& settings_file) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::canonical(settings_file, error);
  if (error) throw HostFault("cannot resolve " + settings_file.string() + ": " + error.message(), error.value());
  return target;
}

namespace {

// A new file for `target` in `folder` with the old one's owner, group and mode.
std::unique_ptr<ReplacementFile> replacement_for(int folder, const std::filesystem::path& target) {
  struct stat old {};
  if (::fstatat(folder, target.filename().c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    throw HostFault(base::errno_text("cannot examine", target));
  }
  auto replacement = std::make_unique<ReplacementFile>(folder, target.string());
  replacement->copy_owner_and_mode(old);
  return replacement;
}

}  // namespace

void write_patch_unixtime(const std::filesystem::path& settings_file, std::string_view patch_unixtime) {
  const std::string rewritten =
      with_patch_unixtime(base::read_whole_file(settings_file), patch_unixtime, settings_file.string());
  const std::filesystem::path target = settings_target(settings_file);
  const std::filesystem::path folder_path = target.parent_path();
  const base::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw HostFault(base::errno_text("cannot open", folder_path));
  remove_leftovers(folder.get());
  const std::unique_ptr<ReplacementFile> replacement = replacement_for(folder.get(), target);
  replacement->write(rewritten);
  replacement->commit(target.filename().string());
  sync_folder(folder.get(), folder_path.string());
}

StagedSettings stage_patch_unixtime(const std::filesystem::path& settings_file, std::string_view patch_unixtime,
                                    const std::function<void(const StagedSettings&)>& record,
                                    const std::string* content) {
  const std::string rewritten =
      with_patch_unixtime(content != nullptr ? *content : base::read_whole_file(settings_file), patch_unixtime,
                          settings_file.string());
  const std::filesystem::path target = settings_target(settings_file);
  StagedSettings staged;
  staged.folder = target.parent_path();
  staged.leaf = target.filename().string();
  staged.folder_fd =
      std::make_shared<base::UniqueFd>(::open(staged.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*staged.folder_fd) throw HostFault(base::errno_text("cannot open", staged.folder));
  const std::unique_ptr<ReplacementFile> replacement = replacement_for(staged.folder_fd->get(), target);
  replacement->write(rewritten);
  struct stat staged_file {};
  if (::fstat(replacement->fd(), &staged_file) != 0) throw HostFault(base::errno_text("cannot examine the new file for", target));
  staged.device = staged_file.st_dev;
  staged.inode = staged_file.st_ino;
  staged.staged = new_reserved_name(".staged");
  record(staged);
  replacement->keep_staged(staged.staged);
  return staged;
}

}  // namespace vandrel::local
