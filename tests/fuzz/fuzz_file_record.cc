// File records placed by the real file placer into a temporary server folder, as the patch fetch
// places them: the input is a stream of frames whose payloads are file records.
//
// The server folder holds a file, a folder with a file in it, a FIFO, a link owned by root to that
// folder and, when the target runs as root, a link owned by another account that leads out of it.
// Invariants: a placed file is a regular file at the place its components and name give, inside
// the server folder, with exactly the record's content; a path that is absolute, climbs with "..",
// holds a NUL, names a folder or takes the agent's own temporary name is never placed; a refused
// record leaves the tree as it was, and its failure is logged as one printable line; nothing ever
// appears beside the server folder or changes in the folder the foreign link leads to; the placer
// never takes a bad path for a fault of the host.
//
// Run as root, the target lays its folders and then goes on as nobody (65534), so that a write
// that a broken check would let out of the temporary folder fails instead of landing on the host.
// It works in the server folder: libFuzzer must be given absolute paths.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/file_record.h"
#include "fuzz_support.h"
#include "link/frame.h"
#include "local/agent_log.h"
#include "local/file_io.h"
#include "local/file_placer.h"
#include "local/replacement_file.h"

namespace {

namespace fs = std::filesystem;
using vandrel::fuzz::require;

constexpr uid_t kNobody = 65534;
constexpr uid_t kForeignOwner = 12345;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  require(out.good(), "the fixture's files can be written");
}

// Every entry below `folder` (named from it), with a mark for its kind: what a refused record must
// leave alone.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = it->symlink_status();
    const char kind = fs::is_symlink(status) ? '@' : fs::is_directory(status) ? '/' : fs::is_regular_file(status) ? ' ' : '?';
    entries.insert(it->path().string() + kind);
  }
  return entries;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Once laid, the server folder is the working folder and every check names paths relative to it:
// a tree that records made deep could hold paths longer than PATH_MAX from the root.
class Fixture {
 public:
  Fixture() : server_(temp_.path() / "a" / "b" / "server") {
    fs::create_directories(server_);
    fs::create_directories(server_ / ".." / "outside");
    write_all(server_ / ".." / "outside" / "precious", "precious");
    fs::create_directory_symlink("folder", server_ / "rootlink");
    fs::create_directory_symlink("../outside", server_ / "planted");
    if (::geteuid() == 0) {
      require(::lchown((server_ / "planted").c_str(), kForeignOwner, kForeignOwner) == 0, "the foreign link");
      for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
        if (entry.path().filename() != "planted" && entry.path().filename() != "rootlink") {
          require(::lchown(entry.path().c_str(), kNobody, kNobody) == 0, "the tree goes to nobody");
        }
      }
      require(::lchown(temp_.path().c_str(), kNobody, kNobody) == 0, "the tree goes to nobody");
      require(::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                  ::setresuid(kNobody, kNobody, kNobody) == 0,
              "dropping root");
    }
    require(::chdir(server_.c_str()) == 0, "the server folder is the working folder");
    reset();
  }

  const fs::path& server() const { return server_; }

  // The server folder as each input finds it.
  static void reset() {
    for (const auto& entry : fs::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      if (name != "planted" && name != "rootlink") fs::remove_all(entry.path());
    }
    write_all("existing", "old");
    fs::create_directory("folder");
    write_all("folder/inner", "inner");
    require(::mkfifo("fifo", 0600) == 0, "the FIFO");
  }

  // Nothing beside the server folder, nothing new where the foreign link leads, both links as laid.
  static void check_surroundings() {
    require(names_in("../../..") == std::set<std::string>{"a"}, "nothing appears beside the folders");
    require(names_in("../..") == std::set<std::string>{"b"}, "nothing appears two levels up");
    require(names_in("..") == std::set<std::string>{"outside", "server"}, "nothing appears one level up");
    require(names_in("../outside") == std::set<std::string>{"precious"}, "nothing appears where the foreign link leads");
    require(read_all("../outside/precious") == "precious", "what the foreign link leads to is untouched");
    struct stat link {};
    require(::lstat("planted", &link) == 0 && S_ISLNK(link.st_mode), "the foreign link stays");
    require(::lstat("rootlink", &link) == 0 && S_ISLNK(link.st_mode), "the root link stays");
  }

 private:
  vandrel::fuzz::TempFolder temp_;
  fs::path server_;
};

std::vector<std::string> parts_of(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = path.find('/', begin);
    parts.emplace_back(path.substr(begin, end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

// Checks a placed file: where the header says, inside the server folder (reached through no link
// but root's own to a folder in it), holding `content`.
void check_placed(const vandrel::agent::FileRecordHeader& header, const std::string& content) {
  std::vector<std::string> parts;
  for (std::string_view part : header.components) {
    require(!part.starts_with('/'), "an absolute component is never placed");
    for (std::string& piece : parts_of(part)) parts.push_back(std::move(piece));
  }
  require(!header.file_name.starts_with('/'), "an absolute file name is never placed");
  std::vector<std::string> name_parts = parts_of(header.file_name);
  const std::string leaf = name_parts.back();
  require(!leaf.empty() && leaf != "." && leaf != "..", "a name of a folder is never placed");
  require(!vandrel::local::is_replacement_name(leaf), "the agent's own temporary name is never placed");
  parts.insert(parts.end(), name_parts.begin(), name_parts.end());
  std::string path = ".";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    require(part != "..", "a path that climbs is never placed");
    require(part.find('\0') == std::string::npos, "a path with a NUL is never placed");
    if (part.empty() || part == ".") continue;
    path.append("/").append(part);
    struct stat step {};
    require(::lstat(path.c_str(), &step) == 0, "a placed file is where its record says");
    if (i + 1 == parts.size()) {
      require(S_ISREG(step.st_mode), "a placed file is a regular file");
    } else {
      require(S_ISDIR(step.st_mode) || path == "./rootlink", "a placed file is reached through folders alone");
    }
  }
  require(read_all(path) == content, "a placed file holds exactly the record's content");
}

}  // namespace

// libFuzzer names the entry point.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  const std::string_view input = vandrel::fuzz::as_text(data, size);
  vandrel::fuzz::InputStream stream(input, 4096);
  vandrel::local::FilePlacer placer(fixture.server());
  std::vector<char> buffer(1024);
  for (int record = 0; record < 16; ++record) {
    std::optional<vandrel::link::FrameHeader> frame;
    try {
      frame = vandrel::link::recv_header(stream);
    } catch (const std::runtime_error&) {
      break;  // an action field that is not UTF-8 ends the run
    }
    if (!frame) break;
    const std::set<std::string> before = tree(".");
    const std::size_t content_end = stream.position() + frame->payload_length;
    vandrel::link::PayloadReader payload(stream, frame->payload_length);
    std::optional<vandrel::agent::FileRecordHeader> placed;
    std::size_t content_start = 0;
    try {
      const vandrel::agent::FileRecordHeader header = vandrel::agent::read_file_record_header(payload);
      content_start = stream.position();
      vandrel::agent::place_file_content(header, payload, placer, nullptr, buffer);
      placed = header;
    } catch (const vandrel::local::HostFault& fault) {
      std::fprintf(stderr, "%s\n", fault.what());
      require(false, "a record is never taken for a fault of a healthy host");
    } catch (const std::runtime_error& refused) {
      // The placer names paths as they came; the log record escapes what is not printable.
      const std::string logged =
          vandrel::local::format_record(std::chrono::system_clock::now(), vandrel::local::LogLevel::error, refused.what());
      require(vandrel::fuzz::is_one_printable_line(std::string_view(logged).substr(0, logged.size() - 1)),
              "a refusal is logged as one printable line");
      payload.skip_rest();
    }
    if (placed) {
      check_placed(*placed, std::string(input.substr(content_start, content_end - content_start)));
    } else {
      require(tree(".") == before, "a refused record leaves the tree as it was");
    }
    Fixture::check_surroundings();
  }
  placer.forget_folders();
  Fixture::reset();
  return 0;
}
