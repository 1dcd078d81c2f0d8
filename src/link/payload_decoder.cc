#include "link/payload_decoder.h"

#include <cstdint>
#include <msgpack.hpp>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "link/map_hook.h"

namespace vandrel::link {
namespace {

[[noreturn]] void fail(std::string_view what) {
  throw std::runtime_error("invalid payload: " + std::string(what));
}

// msgpack-cxx leaves the pointer null for empty strings, binaries and extension data.
std::string_view view(const char* data, std::uint32_t size) {
  return size == 0 ? std::string_view() : std::string_view(data, size);
}

const char* type_name(msgpack::type::object_type type) {
  switch (type) {
    case msgpack::type::NIL:
      return "nil";
    case msgpack::type::BOOLEAN:
      return "a boolean";
    case msgpack::type::POSITIVE_INTEGER:
    case msgpack::type::NEGATIVE_INTEGER:
      return "a whole number";
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return "a floating-point number";
    case msgpack::type::STR:
      return "text";
    case msgpack::type::BIN:
      return "a byte string";
    case msgpack::type::ARRAY:
      return "a list";
    case msgpack::type::MAP:
      return "a map";
    case msgpack::type::EXT:
      return "an extension value";
  }
  return "an unknown type";
}

std::uint64_t read_big_endian(std::string_view bytes) {
  std::uint64_t result = 0;
  for (const char byte : bytes) {
    result = (result << 8) | static_cast<std::uint8_t>(byte);
  }
  return result;
}

// The timestamp extension comes in three sizes: 32-bit seconds; 30-bit nanoseconds packed above
// 34-bit seconds; 32-bit nanoseconds followed by signed 64-bit seconds.
Timestamp to_timestamp(std::string_view data) {
  constexpr std::uint32_t kNanosecondsPerSecond = 1'000'000'000;
  constexpr int kSecondsBits = 34;
  Timestamp timestamp;
  switch (data.size()) {
    case 4:
      timestamp.seconds = static_cast<std::int64_t>(read_big_endian(data));
      break;
    case 8: {
      const std::uint64_t packed = read_big_endian(data);
      timestamp.nanoseconds = static_cast<std::uint32_t>(packed >> kSecondsBits);
      timestamp.seconds =
          static_cast<std::int64_t>(packed & ((std::uint64_t{1} << kSecondsBits) - 1));
      break;
    }
    case 12:
      timestamp.nanoseconds = static_cast<std::uint32_t>(read_big_endian(data.substr(0, 4)));
      timestamp.seconds = static_cast<std::int64_t>(read_big_endian(data.substr(4)));
      break;
    default:
      fail("timestamp of " + std::to_string(data.size()) + " bytes (must be 4, 8 or 12)");
  }
  if (timestamp.nanoseconds >= kNanosecondsPerSecond) {
    fail("timestamp nanoseconds out of range");
  }
  return timestamp;
}

std::string to_text(const msgpack::object_str& str) {
  const std::string_view bytes = view(str.ptr, str.size);
  if (!base::is_valid_utf8(bytes)) fail("text is not valid UTF-8");
  return std::string(bytes);
}

Value to_value(const msgpack::object& object);

Value to_key(const msgpack::object& key) {
  switch (key.type) {
    case msgpack::type::STR:
      return to_text(key.via.str);
    case msgpack::type::BIN:
      return Bytes{std::string(view(key.via.bin.ptr, key.via.bin.size))};
    default:
      fail(std::string("map key is ") + type_name(key.type) + ", not text or bytes");
  }
}

Value to_map(const msgpack::object_map& object) {
  Map map;
  map.entries.reserve(object.size);
  // Where each key first stood; the tag keeps a text key apart from a byte-string key.
  std::unordered_map<std::string, std::size_t> position;
  for (std::uint32_t i = 0; i < object.size; ++i) {
    Value key = to_key(object.ptr[i].key);
    Value value = to_value(object.ptr[i].val);
    std::string tagged_key =
        key.is<Bytes>() ? "b" + key.as<Bytes>().data : "t" + key.as<std::string>();
    const auto [found, inserted] = position.try_emplace(std::move(tagged_key), map.entries.size());
    if (inserted) {
      map.entries.push_back(MapEntry{std::move(key), std::move(value)});
    } else {
      map.entries[found->second].value = std::move(value);
    }
  }
  try {
    return msgpack_decode(std::move(map));
  } catch (const std::runtime_error& error) {
    fail(error.what());
  }
}

Value to_value(const msgpack::object& object) {
  switch (object.type) {
    case msgpack::type::NIL:
      return Nil{};
    case msgpack::type::BOOLEAN:
      return object.via.boolean;
    case msgpack::type::POSITIVE_INTEGER:
      return Integer{false, object.via.u64};
    case msgpack::type::NEGATIVE_INTEGER:
      return make_integer(object.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return object.via.f64;
    case msgpack::type::STR:
      return to_text(object.via.str);
    case msgpack::type::BIN:
      return Bytes{std::string(view(object.via.bin.ptr, object.via.bin.size))};
    case msgpack::type::ARRAY: {
      List list;
      list.reserve(object.via.array.size);
      for (std::uint32_t i = 0; i < object.via.array.size; ++i) {
        list.push_back(to_value(object.via.array.ptr[i]));
      }
      return list;
    }
    case msgpack::type::MAP:
      return to_map(object.via.map);
    case msgpack::type::EXT: {
      const std::string_view data = view(object.via.ext.data(), object.via.ext.size);
      if (object.via.ext.type() == -1) return to_timestamp(data);
      return Extension{object.via.ext.type(), std::string(data)};
    }
  }
  fail("unknown MessagePack type");
}

// Counts the values that the lists and maps of a payload announce, before anything is built for
// them, and stops at the first header past kMaxPayloadElements. A header that announces more than
// the whole payload holds, and nesting past the depth limit, are left to the decoder proper, which
// names them. Each value costs a parser object (24 bytes) and a decoded value (48 bytes) however
// few bytes encode it: without this count, a payload of nil after nil would take some 70 times its
// size.
class AnnouncedValues : public msgpack::null_visitor {
 public:
  explicit AnnouncedValues(std::size_t payload_size) : payload_size_(payload_size) {}

  bool start_array(std::uint32_t elements) { return announce(elements, elements); }
  bool end_array() { return leave(); }
  bool start_map(std::uint32_t entries) { return announce(entries, std::uint64_t{2} * entries); }
  bool end_map() { return leave(); }

  bool too_many() const { return too_many_; }

 private:
  bool announce(std::uint32_t count, std::uint64_t values) {
    if (count > payload_size_ || ++depth_ > kMaxPayloadDepth) return false;
    values_ += values;
    too_many_ = values_ > kMaxPayloadElements;
    return !too_many_;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t payload_size_;
  std::uint64_t values_ = 1;  // the outermost value
  std::size_t depth_ = 0;
  bool too_many_ = false;
};

// Takes a payload of the one shape [[text, ...], text] as the parser goes and refuses at the first
// thing of any other shape. A file record header is read for every file a vandrel sends: building
// the parser's objects and then a Value for it cost more than placing a small file's content.
class TextListAndTextReader : public msgpack::null_visitor {
 public:
  bool start_array(std::uint32_t elements) {
    ++depth_;
    if (depth_ == 1) return elements == 2;
    // The list of texts is the outer list's first value; the outer list, the inner one and the
    // text after it count as values too.
    if (depth_ == 2 && item_ == 1) return elements <= kMaxPayloadElements - 3;
    return false;
  }
  bool start_array_item() {
    if (depth_ == 1) ++item_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool visit_str(const char* data, std::uint32_t size) {
    const std::string_view text = view(data, size);
    if (!base::is_valid_utf8(text)) return false;
    if (depth_ == 2) {
      result_.list.emplace_back(text);
      return true;
    }
    if (depth_ == 1 && item_ == 2) {
      result_.text.assign(text);
      return true;
    }
    return false;
  }
  bool visit_nil() { return false; }
  bool visit_boolean(bool /*value*/) { return false; }
  bool visit_positive_integer(std::uint64_t /*value*/) { return false; }
  bool visit_negative_integer(std::int64_t /*value*/) { return false; }
  bool visit_float32(float /*value*/) { return false; }
  bool visit_float64(double /*value*/) { return false; }
  bool visit_bin(const char* /*data*/, std::uint32_t /*size*/) { return false; }
  bool visit_ext(const char* /*data*/, std::uint32_t /*size*/) { return false; }
  bool start_map(std::uint32_t /*entries*/) { return false; }

  TextListAndText take() { return std::move(result_); }

 private:
  TextListAndText result_;
  std::size_t depth_ = 0;
  std::size_t item_ = 0;  // which value of the outer list is being read, from 1
};

}  // namespace

std::optional<TextListAndText> decode_text_list_and_text(std::string_view bytes) {
  TextListAndTextReader reader;
  std::size_t offset = 0;
  if (!msgpack::parse(bytes.data(), bytes.size(), offset, reader) || offset != bytes.size()) return std::nullopt;
  return reader.take();
}

Value decode_payload(std::string_view bytes) {
  if (bytes.empty()) fail("empty");
  AnnouncedValues announced(bytes.size());
  std::size_t scanned = 0;
  // Whether the scan went through does not matter here: every other fault is the decoder's below.
  msgpack::parse(bytes.data(), bytes.size(), scanned, announced);
  if (announced.too_many()) fail("holds more than " + std::to_string(kMaxPayloadElements) + " elements");
  // Every element, entry and byte that a header announces must be present in the input, so no
  // announcement may exceed the input size; this keeps a few forged bytes from reserving
  // gigabytes before the parser finds out that they are missing.
  const std::size_t most = bytes.size();
  const msgpack::unpack_limit limit(most, most, most, most, most, kMaxPayloadDepth);
  std::size_t offset = 0;
  msgpack::object_handle handle;
  try {
    handle = msgpack::unpack(bytes.data(), bytes.size(), offset, nullptr, nullptr, limit);
  } catch (const msgpack::depth_size_overflow&) {
    fail("nested deeper than " + std::to_string(kMaxPayloadDepth) + " levels");
  } catch (const msgpack::size_overflow&) {
    fail("announces more entries or bytes than it holds");
  } catch (const msgpack::insufficient_bytes&) {
    fail("ends inside a value");
  } catch (const msgpack::parse_error&) {
    // The parser raises this for one thing only: the type byte 0xc1, which is never used.
    fail("unused type byte 0xc1");
  } catch (const msgpack::unpack_error& error) {
    fail(error.what());
  }
  if (offset != bytes.size()) {
    const std::size_t extra = bytes.size() - offset;
    fail(std::to_string(extra) + (extra == 1 ? " byte" : " bytes") + " after the value");
  }
  return to_value(handle.get());
}

}  // namespace vandrel::link
