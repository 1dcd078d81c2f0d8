// The agent's memory of rolled-back patches: what it writes reads back, newest first and bounded;
// a file written by hand reads as it looks; anything it cannot be sure of fails closed, at once.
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

TEST(FailedPatchTest, WhatIsWrittenReadsBackNewestFirstAndBoundedUntilCleared) {
  testing::TempDir dir;
  FailedPatchFile file(dir.path() / "failed_patch");
  EXPECT_EQ(file.read(), FailedPatches{});
  file.clear();  // nothing to clear is no failure

  // A reason of several lines is kept on one; a patch remembered again moves to the front.
  FailedPatches memory = FailedPatches{}.with({"1800000000", "the server did not come up\nafter 60 s"});
  memory = memory.with({"1900000000", "its start failed"}).with({"1800000000", "again"});
  file.write(memory);
  EXPECT_EQ(testing::read_file(file.path()), "1800000000\nagain\n1900000000\nits start failed\n");
  EXPECT_EQ(file.read().patches, (std::vector<FailedPatch>{{"1800000000", "again"}, {"1900000000", "its start failed"}}));
  EXPECT_TRUE(file.read().remembers("1900000000"));
  EXPECT_FALSE(file.read().remembers("1700000000"));
  struct stat st{};
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // What is read back is written again as it was.
  file.write(file.read().with({"2000000000", "the server did not come up\non it"}));
  EXPECT_EQ(file.read().patches.front().reason, "the server did not come up on it");
  EXPECT_EQ(file.read().patches.back().reason, "its start failed");

  // The oldest go beyond the bound.
  for (int i = 0; i < 20; ++i) memory = memory.with({std::to_string(2100000000 + i), "reason"});
  file.write(memory);
  EXPECT_EQ(file.read().patches.size(), kMostRemembered);
  EXPECT_EQ(file.read().patches.front().patch_time, "2100000019");
  EXPECT_FALSE(file.read().remembers("1800000000"));

  file.write(FailedPatches{});
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

TEST(FailedPatchTest, AFileWrittenByHandReadsAsItLooks) {
  testing::TempDir dir;
  const FailedPatchFile file(dir.path() / "failed_patch");
  struct Case {
    const char* name;
    std::string content;
    std::vector<FailedPatch> patches;
  };
  const Case cases[] = {
      {"an earlier version's two lines", "1800000000\nreason\n", {{"1800000000", "reason"}}},
      {"carriage returns", "1800000000\r\nreason\r\n", {{"1800000000", "reason"}}},
      {"blanks at the ends of lines and a blank line after", "1800000000 \nreason\t\n\n", {{"1800000000", "reason"}}},
      {"a time alone", "1800000000\n", {{"1800000000", ""}}},
      {"no final line end", "1800000000\nreason", {{"1800000000", "reason"}}},
      {"empty: nothing remembered", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file.path(), c.content);
    const FailedPatches memory = file.read();
    EXPECT_EQ(memory.problem, "");
    EXPECT_EQ(memory.patches, c.patches);
  }
}

// Failing closed: a memory that cannot be read may hold the patch the vandrel offers, and applying a
// rolled-back patch again costs the server another outage; waiting costs only time.
TEST(FailedPatchTest, AMemoryThatCannotBeReadIsAProblemNotAnEmptyMemory) {
  testing::TempDir dir;
  const FailedPatchFile file(dir.path() / "failed_patch");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> lay;
    std::string problem;
  };
  const auto content = [](const std::string& text) {
    return [text](const std::filesystem::path& p) { write_file(p, text); };
  };
  const std::vector<Case> cases = {
      {"not a patch time", content("18OOOOOOOO\nreason\n"), "line 1 is not a patch time"},
      {"pairs out of step", content("1800000000\nreason\nmore words\n"), "line 3 is not a patch time"},
      {"larger than any the agent writes", content(std::string(std::size_t{2} * 1024 * 1024, '1')), "larger than"},
      // Neither holds the agent in open() or read().
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file.path());
    c.lay(file.path());
    const FailedPatches memory = file.read();
    EXPECT_NE(memory.problem.find(c.problem), std::string::npos) << memory.problem;
    EXPECT_TRUE(memory.patches.empty());
  }
}

}  // namespace
}  // namespace vandrel::local
