// Placing one delivered file: decode its file record and hand its path and content to the
// file placer.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "agent/render.h"
#include "agent/vandrel_agent.h"
#include "link/frame.h"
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

void VandrelAgent::write_file_record(link::PayloadReader& payload, bool set_owner) {
  if (payload.remaining() < kHeaderLengthSize) fail("shorter than its 4-byte header length");
  unsigned char length_bytes[kHeaderLengthSize];
  payload.read(reinterpret_cast<char*>(length_bytes), kHeaderLengthSize);
  const std::uint64_t header_length = (std::uint64_t{length_bytes[0]} << 24) | (std::uint64_t{length_bytes[1]} << 16) |
                                      (std::uint64_t{length_bytes[2]} << 8) | length_bytes[3];
  // A header longer than what follows takes everything that follows, and the content is empty.
  const std::uint64_t header_size = std::min(header_length, payload.remaining());
  if (header_size > link::kHeldPayloadLimit) {
    fail("a header of " + std::to_string(header_size) + " bytes is more than the " +
         std::to_string(link::kHeldPayloadLimit) + " a record header may hold");
  }
  std::string header_bytes(static_cast<std::size_t>(header_size), '\0');
  payload.read(header_bytes.data(), header_bytes.size());
  const RecordHeader header = decode_header(header_bytes);

  const local::Owner* owner = nullptr;
  if (set_owner) {
    if (!www_data_) {
      try {
        www_data_ = local::look_up_owner("www-data");
      } catch (const std::exception&) {
        // Kept, not lost: every model file of this sync is placed and then fails with it.
        www_data_ = std::current_exception();
      }
    }
    owner = std::get_if<local::Owner>(&*www_data_);
  }

  // The content goes to the new file as it arrives, a buffer at a time.
  local::FilePlacer::NewFile file = placer_.begin(header.components, header.file_name, owner);
  while (payload.remaining() > 0) {
    const std::size_t got = payload.read(receive_buffer_.get(), kReceiveBufferSize);
    file.write(std::string_view(receive_buffer_.get(), got));
  }
  file.commit();
  if (set_owner && owner == nullptr) std::rethrow_exception(std::get<std::exception_ptr>(*www_data_));
}

}  // namespace vandrel::agent
