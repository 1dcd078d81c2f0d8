// Placing one delivered file: decode its file record and write it under the server directory.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "agent/render.h"
#include "agent/vandrel_agent.h"
#include "link/payload_decoder.h"
#include "local/file_io.h"
#include "local/unique_fd.h"

namespace vandrel::agent {

namespace {

constexpr std::size_t kHeaderLengthSize = 4;

struct RecordHeader {
  std::vector<std::string> components;
  std::string file_name;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("file record: " + what); }

const std::string& text_element(const link::Value& value, const char* what) {
  const auto* text = value.get_if<std::string>();
  if (text == nullptr) fail(std::string(what) + " is not text: " + render_limited(value));
  return *text;
}

RecordHeader decode_header(std::string_view bytes) {
  const link::Value header = link::decode_payload(bytes);
  const auto* list = header.get_if<link::List>();
  if (list == nullptr || list->size() < 2) {
    fail("header is not a list of path components and a file name: " + render_limited(header));
  }
  const auto* components = (*list)[0].get_if<link::List>();
  if (components == nullptr) fail("path components are not a list: " + render_limited((*list)[0]));
  RecordHeader result;
  for (const auto& component : *components) {
    result.components.push_back(text_element(component, "path component"));
  }
  result.file_name = text_element((*list)[1], "file name");
  return result;
}

// A part of the target path may neither start at the root nor climb out with "..": a file record
// can only place a file inside the server directory. A NUL would silently cut the path short.
void check_path_part(const std::string& part) {
  if (part.starts_with('/')) fail("absolute path " + render_limited(link::Value(part)));
  if (part.find('\0') != std::string::npos) fail("path holds a NUL character: " + render_limited(link::Value(part)));
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = part.find('/', begin);
    if (part.substr(begin, end - begin) == "..") fail("path leaves the server directory: " + render_limited(link::Value(part)));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
}

uid_t lookup_user(const char* name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) {
    fail(std::string("no account ") + name + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
  }
  return entry.pw_uid;
}

gid_t lookup_group(const char* name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  const int error = ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) {
    fail(std::string("no group ") + name + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
  }
  return entry.gr_gid;
}

}  // namespace

void VandrelAgent::write_file_record(const std::optional<std::string>& payload, bool set_owner) {
  if (!payload || payload->size() < kHeaderLengthSize) fail("shorter than its 4-byte header length");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*payload)[i])); };
  const std::size_t header_length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  const std::string_view rest = std::string_view(*payload).substr(kHeaderLengthSize);
  const std::size_t header_end = std::min(header_length, rest.size());
  const RecordHeader header = decode_header(rest.substr(0, header_end));
  const std::string_view content = rest.substr(header_end);

  for (const auto& component : header.components) check_path_part(component);
  check_path_part(header.file_name);

  std::string folder = TARVEX_DIR;
  for (const auto& component : header.components) {
    if (!component.empty()) folder.append("/").append(component);
  }
  const std::string target = folder + "/" + header.file_name;

  struct stat existing {};
  if (::stat(folder.c_str(), &existing) != 0) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) fail("cannot create folder " + folder + ": " + error.message());
  }

  // O_NOFOLLOW: a symbolic link planted at the target is never written through. O_NONBLOCK: a
  // FIFO planted there fails at once instead of blocking the agent until someone reads it.
  local::UniqueFd file(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!file) fail(local::errno_text("cannot open", target));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) fail("not a regular file: " + target);
  if (!local::write_all(file.get(), content)) fail(local::errno_text("cannot write", target));

  if (set_owner) {
    const uid_t owner = lookup_user("www-data");
    const gid_t owner_group = lookup_group("www-data");
    // Through the open descriptor: the path may have been swapped for a link since it was opened.
    if (::fchown(file.get(), owner, owner_group) != 0) fail(local::errno_text("cannot give to www-data", target));
  }
  if (::close(file.release()) != 0) fail(local::errno_text("cannot write", target));
}

}  // namespace vandrel::agent
