// The server's settings file as the agent reads and rewrites it: the fuzz input is the file.
//
// Invariants: reading the patch time and the addresses either gives UTF-8 values or fails only
// for a line that is not UTF-8; the rewrite turns every line that holds "PATCH_UNIXTIME = " into
// that key and the new time, ends every line with a line feed and keeps every other line as it
// was, or fails on a line that is not UTF-8 and leaves the file untouched; afterwards the patch
// time reads back as the one written (when a line held the key), the addresses read as before
// (unless a line held both keys), the mode is kept, nothing is left beside the file, and a second
// rewrite with the same time changes nothing.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "local/file_io.h"
#include "local/settings_file.h"
#include "local/text_file.h"

namespace {

namespace fs = std::filesystem;
using vandrel::fuzz::require;

constexpr std::string_view kKey = "PATCH_UNIXTIME = ";
constexpr std::string_view kAddressKeys[] = {"VANDREL_IP = ", "VANDREL_PORT = "};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Line {
  std::string_view text;
  bool ended;
};

// Lines as the header of text_file.h describes them: ended by LF, CR LF or a lone CR.
std::vector<Line> lines_of(std::string_view content) {
  std::vector<Line> lines;
  while (!content.empty()) {
    const std::size_t end = content.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      lines.push_back({content, false});
      break;
    }
    lines.push_back({content.substr(0, end), true});
    const bool crlf = content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n';
    content.remove_prefix(end + (crlf ? 2 : 1));
  }
  return lines;
}

bool holds(std::string_view line, std::string_view key) { return line.find(key) != std::string_view::npos; }

}  // namespace

// libFuzzer names the entry point.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vandrel::fuzz::TempFolder folder;
  const fs::path settings = folder.path() / "settings.py";
  const std::string content(vandrel::fuzz::as_text(data, size));
  {
    std::ofstream out(settings, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const std::vector<Line> lines = lines_of(content);
  bool all_utf8 = true;
  bool key_line = false;
  bool both_keys = false;
  std::optional<bool> first_key_line_reached_cleanly;
  for (const Line& line : lines) {
    const bool valid = vandrel::base::is_valid_utf8(line.text);
    if (!first_key_line_reached_cleanly && (!valid || holds(line.text, kKey))) first_key_line_reached_cleanly = valid;
    all_utf8 = all_utf8 && valid;
    key_line = key_line || holds(line.text, kKey);
    for (const std::string_view address_key : kAddressKeys) both_keys = both_keys || (holds(line.text, kKey) && holds(line.text, address_key));
  }

  try {
    const std::string time = vandrel::local::read_patch_unixtime(settings);
    require(first_key_line_reached_cleanly.value_or(true), "the patch time is read only past UTF-8 lines");
    require(vandrel::base::is_valid_utf8(time), "the patch time is UTF-8");
    require(key_line || time.empty(), "without a key line the patch time is empty");
  } catch (const vandrel::local::InvalidText&) {
    require(!first_key_line_reached_cleanly.value_or(all_utf8), "only a line that is not UTF-8 fails the read");
  }
  std::optional<vandrel::local::VandrelAddresses> addresses;
  try {
    addresses = vandrel::local::read_vandrel_addresses(settings);
    require(all_utf8, "the addresses are read only from UTF-8 lines");
  } catch (const vandrel::local::InvalidText&) {
    require(!all_utf8, "only a line that is not UTF-8 fails reading the addresses");
  }

  const std::string new_time = std::to_string(1700000000 + size);
  try {
    vandrel::local::write_patch_unixtime(settings, new_time);
    require(all_utf8, "a file with a line that is not UTF-8 is never rewritten");
  } catch (const vandrel::local::InvalidText&) {
    require(!all_utf8, "only a line that is not UTF-8 fails the rewrite");
    require(read_all(settings) == content, "a failed rewrite leaves the file as it was");
    return 0;
  } catch (const vandrel::local::HostFault& fault) {
    std::fprintf(stderr, "%s\n", fault.what());
    require(false, "a rewrite on a healthy host never fails");
  }

  std::string expected;
  for (const Line& line : lines) {
    if (holds(line.text, kKey)) {
      expected.append(kKey).append(new_time).push_back('\n');
    } else {
      expected.append(line.text);
      if (line.ended) expected.push_back('\n');
    }
  }
  const std::string rewritten = read_all(settings);
  require(rewritten == expected, "only the key lines change, and every line end becomes a line feed");
  require(vandrel::local::read_patch_unixtime(settings) == (key_line ? new_time : ""),
          "the patch time reads back as written");
  if (!both_keys) {
    require(vandrel::local::read_vandrel_addresses(settings) == *addresses, "the addresses stay as they were");
  }
  require((fs::status(settings).permissions() & fs::perms::all) ==
              (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read),
          "the rewrite keeps the mode");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) names.insert(entry.path().filename().string());
  require(names == std::set<std::string>{"settings.py"}, "nothing is left beside the settings file");
  vandrel::local::write_patch_unixtime(settings, new_time);
  require(read_all(settings) == rewritten, "a second rewrite with the same time changes nothing");
  return 0;
}
