// Builds file record payloads as a vandrel sends them: a 4-byte big-endian header length, the
// MessagePack header [path components, file name], then the file's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::testing {

// MessagePack of [components, file_name], all as MessagePack str.
std::string record_header(const std::vector<std::string>& components, std::string_view file_name);

// A whole file record; `header_length` overrides the announced length when given.
std::string file_record(const std::vector<std::string>& components, std::string_view file_name,
                        std::string_view content);
std::string file_record_with_header(std::string_view header, std::string_view content,
                                    std::int64_t header_length = -1);

}  // namespace vandrel::testing
