// Files placed a batch at a time: nothing of a batch shows until it is placed, then every file
// in the order it came; a batch that is dropped leaves nothing behind.

#include "local/placement_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "local/file_io.h"
#include "support/temp_dir.h"

namespace vandrel::local {
namespace {

using testing::read_file;
using testing::write_file;
using Components = std::vector<std::string>;

class PlacementBatchTest : public ::testing::Test {
 protected:
  PlacementBatchTest() {
    write_file(root() / "forms" / "kept.json", "old");
    EXPECT_EQ(::chmod((root() / "forms" / "kept.json").c_str(), 0640), 0);
  }

  std::filesystem::path root() const { return dir_.path(); }

  // Every path below the root, with a file's content and mode.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
      struct stat st {};
      EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
      found[std::filesystem::relative(entry.path(), root()).string()] =
          entry.is_directory() ? "folder" : std::to_string(st.st_mode & 07777) + " " + read_file(entry.path());
    }
    return found;
  }

  // A new file for root/components/name with `content` written, added to `batch`.
  bool add(PlacementBatch& batch, const Components& components, const std::string& name, const std::string& content) {
    FilePlacer::NewFile file = placer_.begin(components, name);
    file.write(content);
    return batch.add(std::move(file), content.size());
  }

  testing::TempDir dir_;
  FilePlacer placer_{dir_.path()};
};

TEST_F(PlacementBatchTest, NothingShowsUntilTheBatchIsPlacedThenEveryFileInTheOrderItCame) {
  const auto before = tree();
  PlacementBatch batch(100, 1 << 20);
  EXPECT_FALSE(add(batch, {"forms"}, "kept.json", "new"));
  EXPECT_FALSE(add(batch, {"models", "deep"}, "made.json", "in new folders"));
  EXPECT_FALSE(add(batch, {"models", "deep"}, "also.json", "in the same new folders"));
  EXPECT_FALSE(add(batch, {"models"}, "upper.json", "in one of them"));
  EXPECT_FALSE(add(batch, {"forms"}, "twice.json", "first"));
  EXPECT_FALSE(add(batch, {"forms"}, "twice.json", "second"));
  // Not a name, not a folder: the new files have none yet.
  EXPECT_EQ(tree(), before);

  EXPECT_EQ(batch.finish(), std::vector<std::string>{});
  EXPECT_TRUE(batch.empty());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string created = std::to_string(0666 & ~mask) + " ";
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{
                        {"forms", "folder"},
                        {"forms/kept.json", std::to_string(0640) + " new"},  // the replaced file's mode
                        {"forms/twice.json", created + "second"},
                        {"models", "folder"},
                        {"models/deep", "folder"},
                        {"models/deep/made.json", created + "in new folders"},
                        {"models/deep/also.json", created + "in the same new folders"},
                        {"models/upper.json", created + "in one of them"},
                    }));
}

// Between a file's begin and its placing, someone else takes its name or makes its folder: the
// file still replaces what is there, whole, and leaves no other name behind.
TEST_F(PlacementBatchTest, ANameOrFolderTakenMeanwhileIsReplacedWhole) {
  PlacementBatch batch(100, 1 << 20);
  add(batch, {"forms"}, "late.json", "new");
  add(batch, {"fresh"}, "late.json", "new too");
  write_file(root() / "forms" / "late.json", "someone else's");
  write_file(root() / "fresh" / "late.json", "someone else's");
  EXPECT_EQ(batch.finish(), std::vector<std::string>{});
  EXPECT_EQ(read_file(root() / "forms" / "late.json"), "new");
  EXPECT_EQ(read_file(root() / "fresh" / "late.json"), "new too");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() / "forms"), {}), 2);  // kept.json, late.json
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() / "fresh"), {}), 1);
}

// A placed batch syncs while the next one fills: its files show once the next batch is placed,
// or at finish().
TEST_F(PlacementBatchTest, APlacedBatchShowsAtTheNextPlaceOrAtTheFinish) {
  PlacementBatch batch(100, 1 << 20);
  add(batch, {"forms"}, "first.json", "1");
  EXPECT_TRUE(batch.place().empty());
  EXPECT_FALSE(batch.empty());
  add(batch, {"forms"}, "second.json", "2");
  EXPECT_TRUE(batch.place().empty());
  EXPECT_EQ(read_file(root() / "forms" / "first.json"), "1");
  EXPECT_FALSE(std::filesystem::exists(root() / "forms" / "second.json"));
  add(batch, {"forms"}, "third.json", "3");
  EXPECT_TRUE(batch.finish().empty());
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(read_file(root() / "forms" / "second.json"), "2");
  EXPECT_EQ(read_file(root() / "forms" / "third.json"), "3");
}

// A batch is full once its files and the folders they hold open reach the number of descriptors
// it may hold, or at its bytes. Files for new folders side by side hold the folder above them once.
TEST_F(PlacementBatchTest, ABatchIsFullAtItsNumberOfDescriptorsOrOfBytes) {
  enum class Folders { one, each, each_new };
  struct Case {
    const char* name;
    std::size_t descriptors;
    std::uint64_t bytes;
    Folders folders;
    std::vector<bool> full_after;  // what add() says for files of 4 bytes each
  };
  const Case cases[] = {
      {"four descriptors, one folder", 4, 1000, Folders::one, {false, false, true}},
      {"four descriptors, a folder each", 4, 1000, Folders::each, {false, true}},
      {"four descriptors, a new folder each", 4, 1000, Folders::each_new, {false, false, true}},
      {"ten bytes", 100, 10, Folders::one, {false, false, true}},
      {"one descriptor", 1, 1000, Folders::one, {true}},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlacementBatch batch(c.descriptors, c.bytes);
    for (std::size_t i = 0; i < c.full_after.size(); ++i) {
      std::string folder = "forms";
      if (c.folders != Folders::one) {
        folder = "own" + std::to_string(made++);
        if (c.folders == Folders::each) std::filesystem::create_directory(root() / folder);
      }
      EXPECT_EQ(add(batch, {folder}, "f" + std::to_string(i), "1234"), c.full_after[i]) << i;
    }
    // Placed, it starts counting again.
    batch.place();
    EXPECT_EQ(add(batch, {"forms"}, "again", "1234"), c.full_after.front());
    batch.abandon();
  }
}

// Files each in a folder of its own, placed as the agent places model files: two batches of 256
// descriptors and the placer's open folders never hold more than 2 x 256 + 256 + 64 descriptors,
// whatever the number of files and folders.
TEST_F(PlacementBatchTest, DescriptorsHeldStayBoundedWhateverTheNumberOfFolders) {
  const auto open_descriptors = [] {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
  };
  const std::size_t before = open_descriptors();
  std::size_t most = 0;
  PlacementBatch batch(256, std::uint64_t{64} << 20);
  for (int i = 0; i < 1500; ++i) {
    // New folders, and folders made by an earlier batch.
    const std::string folder = "f" + std::to_string(i % 2 == 0 ? i : i / 4);
    if (add(batch, {"sets", folder}, "x" + std::to_string(i) + ".json", "{}")) {
      EXPECT_TRUE(batch.place().empty());
    }
    most = std::max(most, open_descriptors() - before);
  }
  EXPECT_TRUE(batch.finish().empty());
  EXPECT_LE(most, 2 * 256 + 256 + 64);
  EXPECT_EQ(read_file(root() / "sets" / "f1498" / "x1498.json"), "{}");
  EXPECT_EQ(read_file(root() / "sets" / "f374" / "x1499.json"), "{}");
}

// syncfs as the kernel answers after a write-back error: the next sync reports it, and the syncs
// after it succeed, though what could not be written is lost all the same.
std::atomic<int> failing_syncs{0};
int syncfs_after_a_write_error(int folder) {
  if (failing_syncs.fetch_sub(1) > 0) {
    errno = EIO;
    return -1;
  }
  return ::syncfs(folder);
}

// A sync that fails may have lost the content of every file it was to make durable, and of the
// batch filling beside it, whose content it wrote back too: none of them is placed, not even by
// the caller's finish() after the failure (whose sync succeeds), and nothing of them is left.
// The batch then serves the next run as before.
TEST_F(PlacementBatchTest, NoFileOfABatchWhoseSyncFailedIsPlaced) {
  struct Case {
    const char* name;
    // Adds files holding `content` and places them, meeting the failed sync.
    std::function<void(PlacementBatch&, const std::string& content)> fail;
  };
  const Case cases[] = {
      {"met as the next batch is placed",
       [&](PlacementBatch& batch, const std::string& content) {
         add(batch, {"forms"}, "kept.json", content);  // synced, and the sync fails
         batch.place();
         add(batch, {"models"}, "held.json", content);  // filling meanwhile
         batch.place();
       }},
      {"met at the end of the set",
       [&](PlacementBatch& batch, const std::string& content) {
         add(batch, {"forms"}, "kept.json", content);
         batch.place();
         add(batch, {"models"}, "held.json", content);
         batch.finish();
       }},
      {"a batch synced at the end of the set",
       [&](PlacementBatch& batch, const std::string& content) {
         add(batch, {"forms"}, "kept.json", content);
         batch.finish();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's own content: a file an earlier case placed does not pass for one of this case.
    const auto before = tree();
    PlacementBatch batch(100, 1 << 20, syncfs_after_a_write_error);
    failing_syncs = 1;
    EXPECT_THROW(c.fail(batch, c.name), HostFault);
    // What the sync run does once a host fault has ended it.
    EXPECT_EQ(batch.finish(), std::vector<std::string>{});
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(tree(), before);

    add(batch, {"forms"}, "next.json", "next run");
    EXPECT_EQ(batch.finish(), std::vector<std::string>{});
    EXPECT_EQ(read_file(root() / "forms" / "next.json"), "next run");
    std::filesystem::remove(root() / "forms" / "next.json");
  }
}

TEST_F(PlacementBatchTest, ADroppedBatchLeavesNothingBehind) {
  const auto before = tree();
  {
    PlacementBatch batch(100, 1 << 20);
    add(batch, {"forms"}, "kept.json", "new");
    add(batch, {"models"}, "made.json", "new");
    batch.abandon();
    EXPECT_EQ(tree(), before);
    add(batch, {"forms"}, "other.json", "new");
  }
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace vandrel::local
