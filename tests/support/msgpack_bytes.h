// MessagePack spelt out byte by byte, so that a test decides the exact bytes a peer sends: the
// order of map entries, the width of a number, a form no encoder would choose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel::testing::msgpack_bytes {

// The bytes named by pairs of hex digits; blanks between pairs are ignored.
std::string hex(std::string_view text);
// str: fixstr up to 31 bytes, str 8 up to 255.
std::string str(std::string_view text);
// bin 8, up to 255 bytes.
std::string bin(std::string_view bytes);
// uint 16, always three bytes.
std::string uint16(std::uint16_t value);
std::string fixmap(int entries);
std::string fixarray(int elements);
// The main record {'IP': ip, 'PORT': port} in that order.
std::string main_record(std::string_view ip, std::uint16_t port);

}  // namespace vandrel::testing::msgpack_bytes
