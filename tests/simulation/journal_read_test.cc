// What reading a patch journal costs, counted through the shim: a journal that is not one the agent
// writes is given up at its first line that is not, however large the file, and a large one that
// is the agent's is read a piece at a time.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "local/patch_journal.h"
#include "local/replacement_file.h"
#include "simulation/fault_shim.h"
#include "simulation/sim_world.h"
#include "support/temp_dir.h"

namespace vandrel::testing {
namespace {

// Counts the bytes of every read, and the largest single read.
class ReadCounter : public FsHook {
 public:
  int before(const FsCallInfo&) override { return 0; }
  void after(const FsCallInfo& call, long result) override {
    if (call.call != FsCall::read || result <= 0) return;
    bytes += static_cast<std::size_t>(result);
    largest = std::max(largest, static_cast<std::size_t>(result));
  }
  std::size_t bytes = 0;
  std::size_t largest = 0;
};

constexpr std::size_t kMiB = std::size_t{1024} * 1024;

TEST(JournalReadTest, AJournalThatIsNotTheAgentsIsGivenUpAtItsFirstStrangeLine) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "patch_state";
  {
    std::ofstream out(path, std::ios::binary);
    out << "vandrel-agent patch journal\npatch 1800000000\nwhat is this\n";
    const std::string filler(kMiB, 'x');
    for (int i = 0; i < 64; ++i) out << filler;
  }
  ReadCounter counter;
  local::PatchJournal journal;
  {
    const sim::Armed counted(counter);
    journal = local::PatchJournalFile(path).read();
  }
  EXPECT_NE(journal.problem.find("is not one the agent writes (an unknown line)"), std::string::npos)
      << journal.problem;
  EXPECT_LE(counter.bytes, kMiB) << "read " << counter.bytes << " bytes of a journal it gave up on";
}

TEST(JournalReadTest, ALargeJournalOfTheAgentsIsReadAPieceAtATime) {
  TempDir dir;
  local::PatchJournalFile file(dir.path() / "patch_state");
  local::PatchJournal journal;
  journal.phase = local::PatchPhase::swapping;
  journal.patch_time = "1800000000";
  for (int i = 0; i < 40000; ++i) {
    journal.files.push_back(local::PatchFile{"/srv/server/folder-" + std::to_string(i % 100), {},
                                             "file-" + std::to_string(i), local::new_reserved_name(".staged"),
                                             local::new_reserved_name(".kept"), 1, static_cast<std::uint64_t>(i),
                                             local::FileRole::file, true, {}});
  }
  file.write(journal);
  ASSERT_GT(std::filesystem::file_size(file.path()), 4 * kMiB);
  ReadCounter counter;
  local::PatchJournal read;
  {
    const sim::Armed counted(counter);
    read = local::PatchJournalFile(file.path()).read();
  }
  EXPECT_EQ(read.problem, "");
  EXPECT_EQ(read.files.size(), journal.files.size());
  EXPECT_LE(counter.largest, kMiB / 2) << "a read of " << counter.largest << " bytes at once";
}

}  // namespace
}  // namespace vandrel::testing
