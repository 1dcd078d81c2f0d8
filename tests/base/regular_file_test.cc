// Files the agent opens by name: only a regular file is taken, nothing blocks, and a file read
// whole is bounded.

#include "base/regular_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "base/whole_file.h"
#include "support/temp_dir.h"

namespace vandrel::base {
namespace {

using testing::TempDir;
using testing::write_file;

// Each case lays one kind of thing at the same path, opens it with the case's flags, and checks
// both the descriptor and the reason text. A refusal must give its exact reason, and a success
// must leave the reason empty.
TEST(RegularFileTest, OnlyARegularFileOpensAndNothingBlocks) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "file";
  struct Case {
    const char* what;
    std::function<void()> lay;
    int flags;
    const char* reason;  // empty: it opens
  };
  // Lives outside the lambdas so that a reading end stays open after lay() returns. Were it closed
  // there, the write open would find no reader and give "No such device or address" instead of
  // "not a regular file".
  std::vector<UniqueFd> readers;
  const std::vector<Case> cases = {
      {"a regular file, appended to", [&] { write_file(path, "x"); }, O_WRONLY | O_APPEND, ""},
      {"a file it creates", [] {}, O_WRONLY | O_APPEND | O_CREAT, ""},
      {"nothing", [] {}, O_WRONLY | O_APPEND, "No such file or directory"},
      {"a FIFO nobody reads, to write", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, O_WRONLY, "No such device or address"},
      {"a FIFO someone reads, to write",
       [&] {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         // O_NONBLOCK lets this reading end open at once, though the FIFO has no writer yet.
         readers.emplace_back(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
       },
       O_WRONLY, "not a regular file"},
      {"a FIFO nobody writes, to read", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, O_RDONLY, "not a regular file"},
      {"a folder, to read", [&] { std::filesystem::create_directory(path); }, O_RDONLY, "not a regular file"},
      {"a device", [&] { std::filesystem::create_symlink("/dev/zero", path); }, O_RDONLY, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, be it file, FIFO, folder or link; a path that doesn't
    // exist is no error, and a link goes without its target.
    std::filesystem::remove_all(path);
    c.lay();
    std::string reason;
    const UniqueFd fd = open_regular_file(path, c.flags, reason);
    EXPECT_EQ(static_cast<bool>(fd), std::string(c.reason).empty());
    EXPECT_EQ(reason, c.reason);
    if (fd) {
      // No case passes O_CLOEXEC, so the flag has to come from open_regular_file itself.
      EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
  }
}

TEST(RegularFileTest, AFileReadWholeIsBounded) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "file";
  write_file(path, std::string(100, 'x'));
  // The bound is inclusive: 100 bytes pass a bound of 100 and fail one of 99.
  EXPECT_EQ(read_whole_file(path, 100), std::string(100, 'x'));
  try {
    read_whole_file(path, 99);
    ADD_FAILURE() << "read past its bound";
  } catch (const FileReadError& e) {
    EXPECT_EQ(e.reason(), "larger than 99 bytes");
  }
  // A FIFO in the file's place is refused without waiting for a writer.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  try {
    read_whole_file(path);
    ADD_FAILURE() << "read a FIFO";
  } catch (const FileReadError& e) {
    EXPECT_EQ(e.reason(), "not a regular file");
  }
}

}  // namespace
}  // namespace vandrel::base
