// The agent's memory of a rolled-back patch: what it writes reads back, and anything else in the
// file's place (other content, a FIFO, a folder, a huge file) reads as no memory, at once.
#include "local/failed_patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vandrel::local {
namespace {

using testing::write_file;

TEST(FailedPatchTest, WhatIsWrittenReadsBackUntilCleared) {
  testing::TempDir dir;
  FailedPatchFile file(dir.path() / "failed_patch");
  EXPECT_EQ(file.read(), std::nullopt);
  file.clear();  // nothing to clear is no failure

  // A reason of several lines is kept on one.
  const FailedPatch failed{"1800000000", "the server did not come up\nafter 60 s"};
  file.write(failed);
  EXPECT_EQ(testing::read_file(file.path()), "1800000000\nthe server did not come up\\nafter 60 s\n");
  EXPECT_EQ(file.read(), (FailedPatch{"1800000000", "the server did not come up\\nafter 60 s"}));
  struct stat st{};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  file.clear();
  EXPECT_EQ(file.read(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

TEST(FailedPatchTest, AnythingButTheAgentsOwnTwoLinesReadsAsNoMemory) {
  testing::TempDir dir;
  const FailedPatchFile file(dir.path() / "failed_patch");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> lay;
  };
  const auto content = [](const std::string& text) {
    return [text](const std::filesystem::path& p) { write_file(p, text); };
  };
  const std::vector<Case> cases = {
      {"empty", content("")},
      {"one line", content("1800000000\n")},
      {"no patch time", content("\nreason\n")},
      {"a third line", content("1800000000\nreason\nmore\n")},
      {"no final line end", content("1800000000\nreason")},
      {"not UTF-8", content("1800000000\nr\xe9son\n")},
      {"larger than any the agent writes", content("1800000000\n" + std::string(std::size_t{64} * 1024, 'r') + "\n")},
      // Neither holds the agent in open() or read().
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file.path());
    c.lay(file.path());
    EXPECT_EQ(file.read(), std::nullopt);
  }
}

}  // namespace
}  // namespace vandrel::local
