/*
 * Turns a folder on disk into reply payloads. Constructing a SetWalk lists a set's files once, and
 * next() then hands out their relative paths; the caller reads each file under folder() and passes
 * its bytes to make_file_record. The patch time and the main record need no walk.
 */
#include "served_folder.h"

#include <msgpack.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vandrel::sim {

bool is_served_set(const std::string& set_name) {
  return set_name == "migrate_formflow" || set_name == "migrate_policy" || set_name == "patch";
}

SetWalk::SetWalk(const std::filesystem::path& root, const std::string& set_name) : folder_(root / set_name) {
  std::error_code error;
  // An unknown name or a missing folder leaves the list empty, so the first next() already reports
  // the end.
  if (!is_served_set(set_name) || !std::filesystem::is_directory(folder_, error)) return;
  for (auto it = std::filesystem::recursive_directory_iterator(folder_, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error)) files_.push_back(std::filesystem::relative(it->path(), folder_));
  }
  // Directory iteration has no specified order; sorting makes the walk repeatable.
  std::sort(files_.begin(), files_.end());
}

std::optional<std::filesystem::path> SetWalk::next() {
  if (position_ >= files_.size()) return std::nullopt;
  return files_[position_++];
}

std::string read_patch_unixtime(const std::filesystem::path& root) {
  std::ifstream in(root / "patch_unixtime", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  return text;
}

std::string make_file_record(const std::filesystem::path& relative, const std::string& content) {
  std::vector<std::string> components;
  // A file directly in the set's folder gives an empty array here.
  for (const auto& part : relative.parent_path()) components.push_back(part.string());
  msgpack::sbuffer header;
  msgpack::packer<msgpack::sbuffer> packer(header);
  packer.pack_array(2);
  packer.pack(components);
  packer.pack(relative.filename().string());

  // Counts the header alone, big-endian, so a reader can find where the raw content starts: for
  // a/b the header takes 6 bytes and the record begins 00 00 00 06.
  const auto length = static_cast<std::uint32_t>(header.size());
  std::string record;
  record.reserve(4 + header.size() + content.size());
  for (const int shift : {24, 16, 8, 0}) record.push_back(static_cast<char>((length >> shift) & 0xFF));
  record.append(header.data(), header.size());
  record.append(content);
  return record;
}

std::string make_main_record(const std::string& ip, int port) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_map(2);
  packer.pack(std::string("IP"));
  packer.pack(ip);
  packer.pack(std::string("PORT"));
  // Packed as a MessagePack integer, unlike the textual IP.
  packer.pack(port);
  return {buffer.data(), buffer.size()};
}

}  // namespace vandrel::sim
