// Placing one delivered file: decode its file record and hand its path and content to the
// file placer.

#include <stdexcept>
#include <vector>

#include "agent/render.h"
#include "agent/vandrel_agent.h"
#include "link/payload_decoder.h"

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

}  // namespace

void VandrelAgent::write_file_record(const std::optional<std::string>& payload, bool set_owner) {
  if (!payload || payload->size() < kHeaderLengthSize) fail("shorter than its 4-byte header length");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*payload)[i])); };
  const std::size_t header_length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  const std::string_view rest = std::string_view(*payload).substr(kHeaderLengthSize);
  const std::size_t header_end = std::min(header_length, rest.size());
  const RecordHeader header = decode_header(rest.substr(0, header_end));
  const std::string_view content = rest.substr(header_end);

  if (!set_owner) {
    placer_.place(header.components, header.file_name, content);
    return;
  }
  if (!www_data_) {
    try {
      www_data_ = local::look_up_owner("www-data");
    } catch (const std::exception&) {
      // Kept, not lost: every model file of this sync is placed and then fails with it.
      www_data_ = std::current_exception();
    }
  }
  if (const auto* owner = std::get_if<local::Owner>(&*www_data_)) {
    placer_.place(header.components, header.file_name, content, owner);
    return;
  }
  placer_.place(header.components, header.file_name, content);
  std::rethrow_exception(std::get<std::exception_ptr>(*www_data_));
}

}  // namespace vandrel::agent
