// File records: the payload that delivers one file. A 4-byte big-endian header length, the header
// (MessagePack: a list of path components, then the file name, all text), then the file's content
// up to the end of the payload.
//
// The header is held in memory (at most link::kHeldPayloadLimit bytes); the content streams from
// the link to the file placer a buffer at a time. A broken record throws std::runtime_error
// beginning "file record: ": among them a path part longer than a name may be (NAME_MAX, 255 bytes)
// and a file name that ends in "."; where the path leads is judged by the file placer.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/frame.h"
#include "local/accounts.h"
#include "local/file_placer.h"

namespace vandrel::agent {

struct FileRecordHeader {
  std::vector<std::string> components;
  std::string file_name;
  bool operator==(const FileRecordHeader&) const = default;
};

// Whether the record is the patch's manifest: its target is ".vandrel-patch-manifest" directly in
// the server folder (no path components, or only empty ones).
bool names_patch_manifest(const FileRecordHeader& header);

// The header from its MessagePack bytes.
FileRecordHeader decode_file_record_header(std::string_view bytes);

// Reads the header length and the header from `payload` and leaves the content unread. A header
// length beyond the payload takes all that is left, and the content is empty.
FileRecordHeader read_file_record_header(link::PayloadReader& payload);

// Streams the rest of `payload` through `buffer` (not empty) into `file`. `after_piece`, when
// given, is called after each piece written.
void stream_file_content(local::FilePlacer::NewFile& file, link::PayloadReader& payload, std::span<char> buffer,
                         const std::function<void()>& after_piece = {});

// Streams the rest of `payload` into the file that `header` names under `placer`, given to `owner`
// when there is one, and commits it (see stream_file_content).
void place_file_content(const FileRecordHeader& header, link::PayloadReader& payload, local::FilePlacer& placer,
                        const local::Owner* owner, std::span<char> buffer,
                        const std::function<void()>& after_piece = {});

}  // namespace vandrel::agent
