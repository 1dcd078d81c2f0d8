// A new version of a file put in place by one rename, with both kinds of new file: anonymous
// where the file system has them, named where it has not.

#include "local/replacement_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>

#include "base/unique_fd.h"
#include "local/file_io.h"
#include "support/temp_dir.h"

namespace vandrel::local {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Kind = ReplacementFile::Kind;

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(ReplacementFileTest, CommitReplacesTheTargetAndAnUncommittedFileLeavesNothing) {
  for (const Kind kind : {Kind::anonymous_where_possible, Kind::named}) {
    SCOPED_TRACE(kind == Kind::named ? "named" : "anonymous");
    const TempDir dir;
    write_file(dir.path() / "target", "old");
    const base::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
      ReplacementFile abandoned(folder.get(), "target", kind);
      abandoned.write("never placed");
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
    EXPECT_EQ(read_file(dir.path() / "target"), "old");

    ReplacementFile replacement(folder.get(), "target", kind);
    replacement.write("new");
    // Until the commit the old file is there whole.
    EXPECT_EQ(read_file(dir.path() / "target"), "old");
    replacement.commit("target");
    EXPECT_EQ(read_file(dir.path() / "target"), "new");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  }
}

TEST(ReplacementFileTest, LeftoversAreTheNamesItGivesAndNothingElse) {
  const TempDir dir;
  const std::set<std::string> leftovers = {".vandrel-agent-0123456789abcdef.tmp", ".vandrel-agent-ffffffffffffffff.tmp"};
  const std::set<std::string> others = {
      ".vandrel-agent-0123456789ABCDEF.tmp",   // upper case: not a name it gives
      ".vandrel-agent-0123456789abcde.tmp",    // one digit short
      ".vandrel-agent-0123456789abcdef0.tmp",  // one digit more
      ".vandrel-agent-0123456789abcdef.tmp~",  // something else's copy
      "vandrel-agent-0123456789abcdef.tmp",
  };
  for (const auto& name : leftovers) {
    EXPECT_TRUE(is_replacement_name(name)) << name;
    write_file(dir.path() / name, "x");
  }
  for (const auto& name : others) {
    EXPECT_FALSE(is_replacement_name(name)) << name;
    write_file(dir.path() / name, "x");
  }
  const base::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(remove_leftovers(folder.get()));
  EXPECT_EQ(names_in(dir.path()), others);
}

// A leftover that will not go is said, so that its remover tries again later; the others go.
TEST(ReplacementFileTest, ALeftoverThatWillNotGoIsSaid) {
  const TempDir dir;
  const std::string stuck = ".vandrel-agent-0123456789abcdef.tmp";
  std::filesystem::create_directory(dir.path() / stuck);  // unlink refuses a folder
  write_file(dir.path() / ".vandrel-agent-ffffffffffffffff.tmp", "x");
  EXPECT_FALSE(remove_leftovers(dir.path()));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{stuck});
  std::filesystem::remove(dir.path() / stuck);
  EXPECT_TRUE(remove_leftovers(dir.path()));
  EXPECT_TRUE(remove_leftovers(dir.path() / "gone"));
}

}  // namespace
}  // namespace vandrel::local
