// Structured payloads (main records, file record headers): MessagePack decoded with the map hook
// run on every map.
//
// Invariants for what is decoded: texts are UTF-8; map keys are text or byte strings and never
// repeat; no map is left holding a "__datetime__" or "__uuid__" text key (the hook took it);
// nesting stays within the depth limit; written back as MessagePack it decodes to a value that
// writes back to the same bytes; it takes memory in proportion to the payload, not to what the
// payload announces. A refusal is one printable line beginning "invalid payload: ". A payload that
// the reader of file record headers takes decodes to the same list of texts and text.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "link/payload_decoder.h"
#include "value_codec.h"

namespace {

using vandrel::fuzz::require;
using vandrel::link::Value;

// Memory that decoding any payload may take besides twice its bytes: far above what a main
// record or a file record header needs, far below what a payload that announces more than it
// holds could make a decoder take.
constexpr std::size_t kFootprintAllowance = std::size_t{512} * 1024;

void check_shape(const Value& value, std::size_t depth) {
  if (const auto* text = value.get_if<std::string>()) {
    require(vandrel::base::is_valid_utf8(*text), "decoded text is UTF-8");
  } else if (const auto* list = value.get_if<vandrel::link::List>()) {
    require(depth < vandrel::link::kMaxPayloadDepth, "lists nest within the depth limit");
    for (const auto& element : *list) check_shape(element, depth + 1);
  } else if (const auto* map = value.get_if<vandrel::link::Map>()) {
    require(depth < vandrel::link::kMaxPayloadDepth, "maps nest within the depth limit");
    std::set<std::pair<bool, std::string>> keys;
    for (const auto& entry : map->entries) {
      const auto* text_key = entry.key.get_if<std::string>();
      const auto* bytes_key = entry.key.get_if<vandrel::link::Bytes>();
      require(text_key != nullptr || bytes_key != nullptr, "a map key is text or a byte string");
      require(text_key == nullptr || (*text_key != "__datetime__" && *text_key != "__uuid__"),
              "the hook took every tagged map");
      if (text_key != nullptr) require(vandrel::base::is_valid_utf8(*text_key), "a text key is UTF-8");
      require(keys.emplace(text_key != nullptr, text_key != nullptr ? *text_key : bytes_key->data).second,
              "map keys never repeat");
      check_shape(entry.value, depth + 1);
    }
  }
}

}  // namespace

// libFuzzer names the entry point.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = vandrel::fuzz::as_text(data, size);
  const std::optional<vandrel::link::TextListAndText> header = vandrel::link::decode_text_list_and_text(payload);
  Value decoded;
  try {
    decoded = vandrel::link::decode_payload(payload);
  } catch (const std::runtime_error& refused) {
    const std::string what = refused.what();
    require(what.starts_with("invalid payload: "), "a refusal says that the payload is invalid");
    require(vandrel::fuzz::is_one_printable_line(what), "a refusal is one printable line");
    require(!header, "a payload read as a file record header decodes");
    return 0;
  }
  // The other way round: a list of two values, a list of texts and a text, is read by the reader
  // of record headers (the decoder makes text only of MessagePack text).
  const auto* list = decoded.get_if<vandrel::link::List>();
  if (list != nullptr && list->size() == 2 && (*list)[1].is<std::string>()) {
    const auto* texts = (*list)[0].get_if<vandrel::link::List>();
    if (texts != nullptr &&
        std::all_of(texts->begin(), texts->end(), [](const Value& v) { return v.is<std::string>(); })) {
      require(header.has_value(), "a list of a list of texts and a text is read as a file record header");
    }
  }
  if (header) {
    vandrel::link::List components;
    for (const std::string& component : header->list) components.emplace_back(component);
    require(decoded == Value(vandrel::link::List{Value(std::move(components)), Value(header->text)}),
            "a payload read as a file record header decodes to the same list");
  }
  check_shape(decoded, 0);
  require(vandrel::fuzz::count_values(decoded) <= vandrel::link::kMaxPayloadElements,
          "a payload holds no more values than the bound");
  require(vandrel::fuzz::footprint(decoded) <= kFootprintAllowance + 2 * size,
          "a decoded payload takes memory in proportion to its bytes");

  const std::string written = vandrel::fuzz::encode(decoded);
  Value again;
  try {
    again = vandrel::link::decode_payload(written);
  } catch (const std::runtime_error&) {
    require(false, "a decoded value written back decodes");
  }
  require(vandrel::fuzz::encode(again) == written, "a decoded value written back decodes to the same value");
  return 0;
}
