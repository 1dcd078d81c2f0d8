// The agent's durable note of how far a patch has come.

#include "local/patch_record.h"

#include <gtest/gtest.h>

#include <set>

#include "support/temp_dir.h"

namespace vandrel::local {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(PatchRecordTest, StagesAreWrittenWholeAndAnythingUnknownReadsAsApplying) {
  const TempDir dir;
  const std::filesystem::path file = dir.path() / "patch_state";
  PatchRecord record(file);
  EXPECT_EQ(record.read(), PatchStage::none);

  record.write(PatchStage::applying);
  EXPECT_EQ(record.read(), PatchStage::applying);
  EXPECT_EQ(read_file(file), "applying\n");
  record.write(PatchStage::completing);
  EXPECT_EQ(record.read(), PatchStage::completing);
  EXPECT_EQ(read_file(file), "completing\n");
  // Nothing but the record itself is left in the folder.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"patch_state"});

  record.write(PatchStage::none);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(record.read(), PatchStage::none);
  record.write(PatchStage::none);  // nothing to remove

  // Whatever else stands there cannot say that nothing is under way.
  write_file(file, "completing");  // cut short
  EXPECT_EQ(record.read(), PatchStage::applying);
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(record.read(), PatchStage::applying);
}

}  // namespace
}  // namespace vandrel::local
