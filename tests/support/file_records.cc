/*
 * Encodes file records for tests, with a way to announce a header length that does not match the
 * header.
 */
#include "support/file_records.h"

#include <msgpack.hpp>

namespace vandrel::testing {

std::string record_header(const std::vector<std::string>& components, std::string_view file_name) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_array(2);
  packer.pack_array(static_cast<std::uint32_t>(components.size()));
  for (const auto& component : components) packer.pack(component);
  packer.pack(std::string(file_name));
  return {buffer.data(), buffer.size()};
}

std::string file_record_with_header(std::string_view header, std::string_view content, std::int64_t header_length) {
  // Any negative value means the header's real size; an explicit 0 is announced as 0.
  const auto length = static_cast<std::uint32_t>(header_length < 0 ? static_cast<std::int64_t>(header.size()) : header_length);
  std::string record;
  // Most significant byte first: a length of 300 (0x12C) is sent as 00 00 01 2C.
  record.push_back(static_cast<char>((length >> 24) & 0xFF));
  record.push_back(static_cast<char>((length >> 16) & 0xFF));
  record.push_back(static_cast<char>((length >> 8) & 0xFF));
  record.push_back(static_cast<char>(length & 0xFF));
  record.append(header).append(content);
  return record;
}

// The well-formed case: the default of -1 makes the announced length match the packed header.
std::string file_record(const std::vector<std::string>& components, std::string_view file_name, std::string_view content) {
  return file_record_with_header(record_header(components, file_name), content);
}

}  // namespace vandrel::testing
