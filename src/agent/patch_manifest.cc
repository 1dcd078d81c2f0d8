#include "agent/patch_manifest.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vandrel::agent {

namespace {

constexpr std::string_view kHeader = "vandrel-patch-manifest 1";
constexpr std::string_view kSignaturePrefix = "signature ";

[[noreturn]] void fail(std::size_t line, const std::string& what) {
  throw ManifestError("line " + std::to_string(line) + ": " + what);
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int upper_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Line {
  std::string_view text;
  std::size_t number;
  std::size_t begins;
};

// Each line of `bytes`, checked for the rules every line keeps.
std::vector<Line> lines_of(std::string_view bytes) {
  if (bytes.empty()) throw ManifestError("the manifest is empty");
  if (bytes.size() > kManifestLimit) {
    throw ManifestError("the manifest is larger than " + std::to_string(kManifestLimit >> 20) + " MiB");
  }
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t number = lines.size() + 1;
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) fail(number, "the last line does not end with a line feed");
    const std::string_view text = bytes.substr(at, end - at);
    if (text.empty()) fail(number, "an empty line");
    if (text.size() > kManifestLineLimit) fail(number, "longer than " + std::to_string(kManifestLineLimit) + " bytes");
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == '\r') fail(number, "a carriage return (lines end with a line feed alone)");
      if (byte < 0x20 || byte > 0x7E) {
        char shown[8];
        std::snprintf(shown, sizeof shown, "0x%02X", byte);
        fail(number, std::string("a byte that is not printable ASCII (") + shown + "); other bytes of a path are written %XX");
      }
    }
    lines.push_back(Line{text, number, at});
    at = end + 1;
  }
  return lines;
}

std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const std::size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string_view::npos) return fields;
    at = space + 1;
  }
}

ManifestSignature read_signature(const Line& line) {
  const std::vector<std::string_view> fields = fields_of(line.text);
  if (fields.size() != 4 || fields[0] != "signature") {
    fail(line.number, "not a signature line \"signature ed25519 <key id> <signature>\"");
  }
  if (fields[1] != "ed25519") fail(line.number, "a signature of kind \"" + std::string(fields[1]) + "\", not ed25519");
  if (fields[2].size() != 16 || !is_lower_hex(fields[2])) fail(line.number, "a key id is 16 lowercase hex digits");
  const std::optional<std::string> bytes = link::decode_base64(fields[3]);
  ManifestSignature signature;
  if (!bytes || bytes->size() != signature.signature.size()) {
    fail(line.number, "the signature is not the base64 of 64 bytes");
  }
  signature.key_id = std::string(fields[2]);
  std::copy(bytes->begin(), bytes->end(), signature.signature.begin());
  signature.line = line.number;
  return signature;
}

void check_path(std::size_t line, std::string_view path) {
  if (path.empty()) fail(line, "a file line without a path");
  for (std::size_t at = 0; at < path.size(); ++at) {
    const auto byte = static_cast<unsigned char>(path[at]);
    if (is_unreserved(byte)) continue;
    if (byte != '%') fail(line, std::string("a path byte '") + path[at] + "' that is written %XX");
    const int high = at + 2 < path.size() ? upper_hex_value(path[at + 1]) : -1;
    const int low = at + 2 < path.size() ? upper_hex_value(path[at + 2]) : -1;
    if (high < 0 || low < 0) fail(line, "a '%' in a path that two uppercase hex digits do not follow");
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    if (decoded == 0) fail(line, "a path with a NUL byte");
    if (is_unreserved(decoded)) fail(line, "a path byte written %XX that is written as itself");
    at += 2;
  }
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    const std::string_view part = path.substr(at, slash - at);
    if (part.empty()) fail(line, "a path with an empty part (a leading, trailing or doubled '/')");
    if (part == "." || part == "..") fail(line, "a path with a '" + std::string(part) + "' part");
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (path == kManifestName) fail(line, "the manifest lists itself");
}

ManifestFile read_file_line(const Line& line) {
  // "file <sha256> <size> <path>": the path is the rest of the line (it has no blank: a blank is %20).
  const std::vector<std::string_view> fields = fields_of(line.text);
  if (fields.size() != 4 || fields[0] != "file") fail(line.number, "not a file line \"file <sha256> <size> <path>\"");
  if (fields[1].size() != 64 || !is_lower_hex(fields[1])) fail(line.number, "a SHA-256 is 64 lowercase hex digits");
  const std::string_view size = fields[2];
  if (!is_digits(size) || (size.size() > 1 && size.front() == '0')) {
    fail(line.number, "a size is decimal digits without a sign or a leading zero");
  }
  ManifestFile file;
  const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), file.size);
  if (error != std::errc() || end != size.data() + size.size()) fail(line.number, "a size too large");
  check_path(line.number, fields[3]);
  file.sha256 = std::string(fields[1]);
  file.path = std::string(fields[3]);
  return file;
}

}  // namespace

ManifestSignatures read_manifest_signatures(std::string_view manifest) {
  const std::vector<Line> lines = lines_of(manifest);
  ManifestSignatures result;
  result.signed_length = manifest.size();
  bool signatures = false;
  for (const Line& line : lines) {
    if (!signatures && !line.text.starts_with(kSignaturePrefix)) continue;
    if (!signatures) result.signed_length = line.begins;
    signatures = true;
    if (!line.text.starts_with(kSignaturePrefix)) fail(line.number, "only signature lines may follow the first one");
    result.signatures.push_back(read_signature(line));
  }
  return result;
}

PatchManifest parse_manifest_body(std::string_view signed_bytes) {
  if (signed_bytes.empty()) fail(1, "the manifest does not begin with \"" + std::string(kHeader) + "\"");
  const std::vector<Line> lines = lines_of(signed_bytes);
  const auto at = [&lines](std::size_t index) -> const Line& { return lines[index]; };
  if (at(0).text != kHeader) {
    if (at(0).text.starts_with("vandrel-patch-manifest ")) {
      fail(1, "manifest format \"" + std::string(at(0).text.substr(23)) + "\" is not known (this agent reads 1)");
    }
    fail(1, "the manifest does not begin with \"" + std::string(kHeader) + "\"");
  }
  PatchManifest manifest;
  if (lines.size() < 2 || !at(1).text.starts_with("patch-time ") || !is_digits(at(1).text.substr(11))) {
    fail(2, "not \"patch-time <digits>\"");
  }
  manifest.patch_time = std::string(at(1).text.substr(11));
  std::size_t next = 2;
  if (lines.size() > next && at(next).text.starts_with("expires")) {
    const std::string_view text = at(next).text;
    manifest.expires = text.starts_with("expires ") ? parse_expiry(text.substr(8)) : std::nullopt;
    if (!manifest.expires) fail(at(next).number, "not \"expires <YYYY-MM-DDThh:mm:ssZ>\"");
    manifest.expires_text = std::string(text.substr(8));
    ++next;
  }
  for (; next < lines.size(); ++next) {
    ManifestFile file = read_file_line(at(next));
    if (!manifest.files.empty()) {
      const std::string& before = manifest.files.back().path;
      if (file.path == before) fail(at(next).number, "a path listed twice: " + file.path);
      if (file.path < before) fail(at(next).number, "the paths are not sorted: " + file.path + " after " + before);
    }
    manifest.files.push_back(std::move(file));
  }
  return manifest;
}

std::string escape_manifest_path(std::string_view joined) {
  std::string path;
  path.reserve(joined.size());
  for (const char c : joined) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      path.push_back(c);
    } else {
      path.push_back('%');
      path.push_back("0123456789ABCDEF"[byte >> 4]);
      path.push_back("0123456789ABCDEF"[byte & 0xF]);
    }
  }
  return path;
}

std::string expiry_text(std::chrono::sys_seconds when) {
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<std::chrono::seconds> time(when - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::optional<std::chrono::sys_seconds> parse_expiry(std::string_view text) {
  // YYYY-MM-DDThh:mm:ssZ, each field its digits exactly.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  const auto number = [text](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  const int hours = number(11, 2);
  const int minutes = number(14, 2);
  const int seconds = number(17, 2);
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
         std::chrono::seconds(seconds);
}

std::string manifest_body(const std::string& patch_time, const std::string& expires_text,
                          std::vector<ManifestFile> files) {
  std::sort(files.begin(), files.end(), [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
  std::string body = std::string(kHeader) + "\npatch-time " + patch_time + "\n";
  if (!expires_text.empty()) body += "expires " + expires_text + "\n";
  for (const ManifestFile& file : files) {
    body += "file " + file.sha256 + " " + std::to_string(file.size) + " " + file.path + "\n";
  }
  return body;
}

std::string signature_line(const std::string& key_id, const link::Ed25519Signature& signature) {
  return "signature ed25519 " + key_id + " " + link::base64(signature) + "\n";
}

}  // namespace vandrel::agent
