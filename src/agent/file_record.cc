#include "agent/file_record.h"

#include <climits>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "agent/patch_manifest.h"
#include "agent/render.h"
#include "agent/vandrel_agent.h"
#include "base/safe_text.h"
#include "link/background_sha256.h"
#include "link/payload_decoder.h"
#include "local/file_io.h"

namespace vandrel::agent {

namespace {

constexpr std::size_t kHeaderLengthSize = 4;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("file record: " + what); }

const std::string& text_element(const link::Value& value, const char* what) {
  const auto* text = value.get_if<std::string>();
  if (text == nullptr) fail(std::string(what) + " is not text: " + render_limited(value));
  return *text;
}

// Names that no file system takes would fail only at the rename that puts the file in place, after
// its content has come and its folders were made, and would look like a fault of the host, which
// ends the sync run and fetches the same record again and again: they are refused with the record.
void check_names(const FileRecordHeader& header) {
  const auto check_parts = [](std::string_view path) {
    for (std::size_t begin = 0;;) {
      const std::size_t end = path.find('/', begin);
      const std::string_view part = path.substr(begin, end - begin);
      if (part.size() > NAME_MAX) {
        fail("a path part of " + std::to_string(part.size()) + " bytes is longer than the " +
             std::to_string(NAME_MAX) + " a name may have: " + base::quote_for_message(part));
      }
      if (end == std::string_view::npos) return;
      begin = end + 1;
    }
  };
  for (const auto& component : header.components) check_parts(component);
  check_parts(header.file_name);
  const std::string_view name = header.file_name;
  const std::size_t slash = name.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (leaf == ".") fail("file name names a folder, not a file: " + base::quote_for_message(header.file_name));
}

}  // namespace

bool names_patch_manifest(const FileRecordHeader& header) {
  for (const std::string& component : header.components) {
    if (component.find_first_not_of('/') != std::string::npos) return false;
  }
  return header.file_name == kManifestName;
}

FileRecordHeader decode_file_record_header(std::string_view bytes) {
  if (std::optional<link::TextListAndText> usual = link::decode_text_list_and_text(bytes)) {
    FileRecordHeader result{std::move(usual->list), std::move(usual->text)};
    check_names(result);
    return result;
  }
  // Any other shape, valid or not, is read whole, and what is wrong with it is said.
  const link::Value header = link::decode_payload(bytes);
  const auto* list = header.get_if<link::List>();
  if (list == nullptr || list->size() < 2) {
    fail("header is not a list of path components and a file name: " + render_limited(header));
  }
  const auto* components = (*list)[0].get_if<link::List>();
  if (components == nullptr) fail("path components are not a list: " + render_limited((*list)[0]));
  FileRecordHeader result;
  for (const auto& component : *components) {
    result.components.push_back(text_element(component, "path component"));
  }
  result.file_name = text_element((*list)[1], "file name");
  check_names(result);
  return result;
}

FileRecordHeader read_file_record_header(link::PayloadReader& payload) {
  if (payload.remaining() < kHeaderLengthSize) fail("shorter than its 4-byte header length");
  unsigned char length_bytes[kHeaderLengthSize];
  payload.read(reinterpret_cast<char*>(length_bytes), kHeaderLengthSize);
  const std::uint64_t header_length = (std::uint64_t{length_bytes[0]} << 24) | (std::uint64_t{length_bytes[1]} << 16) |
                                      (std::uint64_t{length_bytes[2]} << 8) | length_bytes[3];
  const std::uint64_t header_size = std::min(header_length, payload.remaining());
  if (header_size > link::kHeldPayloadLimit) {
    fail("a header of " + std::to_string(header_size) + " bytes is more than the " +
         std::to_string(link::kHeldPayloadLimit) + " a record header may hold");
  }
  std::string header_bytes(static_cast<std::size_t>(header_size), '\0');
  payload.read(header_bytes.data(), header_bytes.size());
  return decode_file_record_header(header_bytes);
}

void stream_file_content(local::FilePlacer::NewFile& file, link::PayloadReader& payload, std::span<char> buffer,
                         const std::function<void()>& after_piece) {
  while (payload.remaining() > 0) {
    const std::size_t got = payload.read(buffer.data(), buffer.size());
    file.write(std::string_view(buffer.data(), got));
    if (after_piece) after_piece();
  }
}

void place_file_content(const FileRecordHeader& header, link::PayloadReader& payload, local::FilePlacer& placer,
                        const local::Owner* owner, std::span<char> buffer, const std::function<void()>& after_piece) {
  local::FilePlacer::NewFile file = placer.begin(header.components, header.file_name, owner);
  stream_file_content(file, payload, buffer, after_piece);
  file.commit();
}

void VandrelAgent::write_file_record(link::PayloadReader& payload, bool set_owner) {
  const FileRecordHeader header = read_file_record_header(payload);

  const local::Owner* owner = nullptr;
  if (set_owner) {
    if (!www_data_) {
      try {
        www_data_ = local::look_up_owner(env_.model_owner);
      } catch (const std::exception&) {
        // Kept, not lost: every model file of this sync is placed and then fails with it.
        www_data_ = std::current_exception();
      }
    }
    owner = std::get_if<local::Owner>(&*www_data_);
  }

  local::FilePlacer::NewFile file = placer_.begin(header.components, header.file_name, owner);
  // A large file takes long: the service manager hears from the agent as its pieces arrive.
  const std::uint64_t bytes = payload.remaining();
  stream_file_content(file, payload, std::span<char>(receive_buffer_.get(), kReceiveBufferSize),
                      [this] { keep_alive(); });
  if (model_batch_.add(std::move(file), bytes)) place_model_batch(false);
  if (set_owner && owner == nullptr) std::rethrow_exception(std::get<std::exception_ptr>(*www_data_));
}

void VandrelAgent::place_model_batch(bool end_of_set) {
  const std::vector<std::string> failures = end_of_set ? model_batch_.finish() : model_batch_.place();
  state_.failed_records += failures.size();
  // The progress lines gathered so far go out once their files are in place.
  logger.flush();
}

void VandrelAgent::stage_file_record(link::PayloadReader& payload) {
  const FileRecordHeader header = read_file_record_header(payload);
  if (names_patch_manifest(header)) {
    receive_manifest(payload);
    return;
  }
  local::FilePlacer::NewFile file = patch_.file(header.components, header.file_name);
  if (!hashing_) {
    stream_file_content(file, payload, std::span<char>(receive_buffer_.get(), kReceiveBufferSize),
                        [this] { keep_alive(); });
    patch_.add(file);
    return;
  }
  // Hashed as it arrives, so that the check against the manifest needs no second read of it. A
  // large file is hashed on a thread of its own, a piece behind the one being received and
  // written, in a second buffer taken in turn with the first: SHA-256 runs at about the speed of
  // the link and the disk, and inline it would add its whole time to theirs.
  StagedContent content;
  const bool large = payload.remaining() >= kHashAsideFrom;
  std::unique_ptr<char[]> second;
  std::optional<link::BackgroundSha256> aside;
  link::Sha256 inline_hash;
  if (large) {
    second = std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
    aside.emplace();
  }
  char* const buffers[2] = {receive_buffer_.get(), large ? second.get() : receive_buffer_.get()};
  for (std::size_t turn = 0; payload.remaining() > 0; turn ^= 1) {
    char* const buffer = buffers[turn];
    const std::size_t got = payload.read(buffer, kReceiveBufferSize);
    const std::string_view piece(buffer, got);
    if (large) {
      aside->update(piece);
    } else {
      inline_hash.update(piece);
    }
    file.write(piece);
    content.size += got;
    keep_alive();
  }
  content.sha256 = large ? aside->finish() : inline_hash.finish();
  const local::PatchFile& entry = patch_.add(file);
  staged_contents_[entry.target] = content;
}

void VandrelAgent::receive_manifest(link::PayloadReader& payload) {
  DeliveredManifest manifest;
  if (payload.remaining() > kManifestLimit) {
    // Not held: a manifest that large is refused at the patch's end.
    manifest.too_large = true;
    payload.skip_rest();
  } else {
    manifest.bytes.resize(static_cast<std::size_t>(payload.remaining()));
    std::size_t got = 0;
    while (got < manifest.bytes.size()) {
      got += payload.read(manifest.bytes.data() + got, manifest.bytes.size() - got);
      keep_alive();
    }
  }
  manifest_ = std::move(manifest);
  // The files from here on are hashed as they arrive; those before, at the patch's end.
  hashing_ = true;
}

std::optional<std::string> VandrelAgent::receive_file_record(link::ByteStream& connection,
                                                             const link::FrameHeader& reply, FileUse use) {
  link::PayloadReader payload(connection, reply.payload_length);
  try {
    if (use == FileUse::model) {
      write_file_record(payload, true);
    } else {
      stage_file_record(payload);
    }
    return std::nullopt;
  } catch (const local::HostFault&) {
    // The host could not take the file (a full disk, say): no fault of the record.
    throw;
  } catch (const link::StreamFailure&) {
    // The connection failed in the middle of the file: that ends the run, not the file.
    throw;
  } catch (const std::exception& failure) {
    // What is left of the record is read and dropped, so that the next reply is read whole.
    payload.skip_rest();
    ++state_.failed_records;
    return failure.what();
  }
}

}  // namespace vandrel::agent
