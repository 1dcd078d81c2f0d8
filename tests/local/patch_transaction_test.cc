// A patch's files as one transaction: staged without a visible change, swapped in whole, kept, or
// rolled back to the exact old tree; each step done again after a kill ends where it would have.

#include "local/patch_transaction.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/unique_fd.h"
#include "local/file_io.h"
#include "local/replacement_file.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace vandrel::local {
namespace {

using testing::read_file;
using testing::write_file;
using Tree = std::map<std::string, std::string>;

// The names in `tree` that the agent reserves for its own files.
std::vector<std::string> reserved(const Tree& tree) {
  std::vector<std::string> names;
  for (const auto& [path, shown] : tree) {
    if (is_reserved_name(std::filesystem::path(path).filename().string())) names.push_back(path);
  }
  return names;
}

Tree without_reserved(Tree tree) {
  std::erase_if(tree, [](const auto& entry) {
    return is_reserved_name(std::filesystem::path(entry.first).filename().string());
  });
  return tree;
}

// The rollback of a patch the server did not come up on, as the agent makes it.
void roll_back(PatchTransaction& patch) {
  patch.begin_rollback(RollbackKind::failed, "the server did not come up on it");
  EXPECT_EQ(patch.put_back(), std::vector<std::string>{});
}

class PatchTransactionTest : public ::testing::Test {
 protected:
  PatchTransactionTest() {
    write_file(server() / "tarvex" / "settings.py", "VANDREL_IP = \"10.0.0.5\"\r\nPATCH_UNIXTIME = 1700000000\r\n");
    write_file(server() / "app" / "replaced.conf", "old replaced");
    EXPECT_EQ(::chmod((server() / "app" / "replaced.conf").c_str(), 02750), 0);
    write_file(server() / "app" / "untouched.txt", "untouched");
  }

  std::filesystem::path server() const { return dir_.path() / "server"; }
  std::filesystem::path settings() const { return server() / "tarvex" / "settings.py"; }
  PatchTransaction transaction() { return PatchTransaction(server(), settings(), journal_, kept_); }

  // Stages the test's patch: a replaced file, a new file beside it, one in folders that do not
  // exist yet, and one twice (the second wins).
  void stage(PatchTransaction& patch) {
    patch.begin("1800000000", "1700000000");
    const auto add = [&patch](std::vector<std::string> components, std::string_view name, std::string_view content) {
      FilePlacer::NewFile file = patch.file(components, name);
      file.write(content);
      patch.add(file);
    };
    add({"app"}, "replaced.conf", "new replaced");
    add({"app"}, "added.txt", "added");
    add({"new", "deeper"}, "made.txt", "in new folders");
    add({"app"}, "twice.txt", "first");
    add({"app"}, "twice.txt", "second");
  }

  testing::TempDir dir_;
  PatchJournalFile journal_{dir_.path() / "patch_state"};
  PatchJournalFile kept_{dir_.path() / "kept_patch"};
};

TEST_F(PatchTransactionTest, StagingChangesNothingButHiddenFilesUnderReservedNames) {
  const Tree before = testing::tree_contents(server());
  PatchTransaction patch = transaction();
  stage(patch);
  const Tree staged = testing::tree_contents(server());
  EXPECT_EQ(without_reserved(staged), before);
  // One staged file for each target of the patch (a file delivered twice takes the place of the
  // first), in the folder of its target or the nearest one that exists: no folder is made.
  const std::vector<std::string> names = reserved(staged);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("app/"); }), 3);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find('/') == std::string::npos; }), 1);
  EXPECT_EQ(patch.phase(), PatchPhase::staging);
  EXPECT_EQ(patch.journal().files.size(), 4u);
  // The staging is abandoned: nothing of it is left.
  patch.discard();
  EXPECT_EQ(testing::tree_contents(server()), before);
  EXPECT_EQ(journal_.read().phase, PatchPhase::idle);
  EXPECT_FALSE(std::filesystem::exists(journal_.path()));
}

// A staged file is on record before it has its name: when the record cannot be written, no
// staged file is left behind that nothing names (a kill between the two leaves only a name).
TEST_F(PatchTransactionTest, NoStagedFileIsLeftThatTheJournalCouldNotRecord) {
  const Tree before = testing::tree_contents(server());
  PatchTransaction patch = transaction();
  patch.begin("1800000000", "1700000000");
  // The journal can no longer be appended to: it is opened without following a link.
  const std::filesystem::path aside = dir_.path() / "aside";
  std::filesystem::rename(journal_.path(), aside);
  std::filesystem::create_symlink(aside, journal_.path());

  FilePlacer::NewFile file = patch.file({"app"}, "added.txt");
  file.write("added");
  EXPECT_THROW(patch.add(file), HostFault);
  EXPECT_EQ(testing::tree_contents(server()), before);
  EXPECT_THROW(patch.seal("1800000000"), HostFault);
  EXPECT_EQ(testing::tree_contents(server()), before);
}

TEST_F(PatchTransactionTest, ASwapPutsEveryFileInPlaceAndKeepingHoldsTheOldOnesUntilTheyAreLetGo) {
  const Tree before = testing::tree_contents(server());
  PatchTransaction patch = transaction();
  stage(patch);
  patch.seal("1800000000");
  EXPECT_EQ(journal_.read().phase, PatchPhase::swapping);
  EXPECT_EQ(read_file(settings()), "VANDREL_IP = \"10.0.0.5\"\r\nPATCH_UNIXTIME = 1700000000\r\n");  // not yet
  patch.swap_in();

  EXPECT_EQ(read_file(server() / "app" / "replaced.conf"), "new replaced");
  EXPECT_EQ(read_file(server() / "app" / "added.txt"), "added");
  EXPECT_EQ(read_file(server() / "new" / "deeper" / "made.txt"), "in new folders");
  EXPECT_EQ(read_file(server() / "app" / "twice.txt"), "second");
  EXPECT_EQ(read_file(settings()), "VANDREL_IP = \"10.0.0.5\"\nPATCH_UNIXTIME = 1800000000\n");
  struct stat replaced {};
  ASSERT_EQ(::stat((server() / "app" / "replaced.conf").c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_mode & 07777, 02750u);  // set-group-ID and all, as the file it replaced
  // What each file replaced is kept under a reserved name until the patch is kept: the old
  // replaced.conf and the old settings.
  EXPECT_EQ(reserved(testing::tree_contents(server())).size(), 2u);

  patch.mark(PatchPhase::verifying);
  patch.keep();
  EXPECT_FALSE(std::filesystem::exists(journal_.path()));
  EXPECT_EQ(read_file(server() / "app" / "replaced.conf"), "new replaced");
  // Kept, the replaced files stay for an undo, under the kept patch's journal, which a new process
  // reads too; their bytes are the old replaced.conf's and the old settings'.
  EXPECT_EQ(reserved(testing::tree_contents(server())).size(), 2u);
  EXPECT_EQ(kept_.read().phase, PatchPhase::kept);
  const PatchTransaction::KeptFiles kept = transaction().examine_kept();
  EXPECT_EQ(kept.bytes, std::string("old replaced").size() +
                            std::string("VANDREL_IP = \"10.0.0.5\"\r\nPATCH_UNIXTIME = 1700000000\r\n").size());
  EXPECT_EQ(kept.missing_count, 0u);

  // The next patch lets them go before anything of it is swapped in: removed, then the journal.
  patch.let_kept_go();
  EXPECT_EQ(reserved(testing::tree_contents(server())), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(kept_.path()));
  EXPECT_EQ(patch.kept_patch().phase, PatchPhase::idle);
  EXPECT_NE(testing::tree_contents(server()), before);
}

// An undo takes the kept patch up as a rollback: the exact old tree comes back, the kept journal
// goes; a kill between the undo's journal and the kept journal's going leaves the rollback the
// owner of the kept files.
TEST_F(PatchTransactionTest, AnUndoOfTheKeptPatchGivesBackTheExactOldTreeAcrossAKill) {
  const Tree before = testing::tree_contents(server());
  {
    PatchTransaction patch = transaction();
    stage(patch);
    patch.seal("1800000000");
    patch.swap_in();
    patch.keep();
  }
  const std::string kept_journal = read_file(kept_.path());
  {
    PatchTransaction patch = transaction();
    EXPECT_EQ(patch.phase(), PatchPhase::idle);
    ASSERT_EQ(patch.kept_patch().phase, PatchPhase::kept);
    patch.begin_undo("undone by the operator");
    EXPECT_EQ(patch.phase(), PatchPhase::rolling_back);
    EXPECT_FALSE(std::filesystem::exists(kept_.path()));
  }
  // As though the kept journal had not gone yet.
  write_file(kept_.path(), kept_journal);
  PatchTransaction again = transaction();
  EXPECT_EQ(again.phase(), PatchPhase::rolling_back);
  EXPECT_EQ(again.journal().rollback_kind, RollbackKind::by_operator);
  EXPECT_EQ(again.kept_patch().phase, PatchPhase::idle);
  EXPECT_FALSE(std::filesystem::exists(kept_.path()));
  EXPECT_EQ(again.put_back(), std::vector<std::string>{});
  again.clear_journal();
  EXPECT_EQ(testing::tree_contents(server()), before);
  EXPECT_THROW(again.begin_undo("again"), std::logic_error);
}

// A kept file an operator removed by hand shows as missing, and a later patch's sweep of the tree
// spares the kept patch's files.
TEST_F(PatchTransactionTest, AKeptFileRemovedByHandIsMissingAndASweepSparesTheOthers) {
  {
    PatchTransaction patch = transaction();
    stage(patch);
    patch.seal("1800000000");
    patch.swap_in();
    patch.keep();
  }
  PatchTransaction patch = transaction();
  std::vector<std::string> kept_names = reserved(testing::tree_contents(server()));
  ASSERT_EQ(kept_names.size(), 2u);
  patch.begin("1900000000", "1800000000");
  patch.discard(true);
  EXPECT_EQ(reserved(testing::tree_contents(server())), kept_names);
  std::filesystem::remove(server() / kept_names.front());
  const PatchTransaction::KeptFiles kept = patch.examine_kept();
  EXPECT_EQ(kept.missing_count, 1u);
  ASSERT_EQ(kept.missing.size(), 1u);
  EXPECT_NE(kept.missing.front().find(kept_names.front().substr(kept_names.front().find('/') + 1)), std::string::npos)
      << kept.missing.front();
}

TEST_F(PatchTransactionTest, ARollbackGivesBackTheExactOldTree) {
  const Tree before = testing::tree_contents(server());
  PatchTransaction patch = transaction();
  stage(patch);
  patch.seal("1800000000");
  patch.swap_in();
  patch.mark(PatchPhase::verifying);
  roll_back(patch);
  EXPECT_EQ(journal_.read().phase, PatchPhase::rolled_back);
  // The settings file with its old bytes, line ends and all; the folders the patch made gone.
  EXPECT_EQ(testing::tree_contents(server()), before);
  patch.clear_journal();
  EXPECT_FALSE(std::filesystem::exists(journal_.path()));
}

TEST_F(PatchTransactionTest, AFileWithOtherNamesKeepsThemThroughASwapAndARollback) {
  ASSERT_EQ(::link((server() / "app" / "replaced.conf").c_str(), (server() / "other-name").c_str()), 0);
  PatchTransaction patch = transaction();
  stage(patch);
  patch.seal("1800000000");
  patch.swap_in();
  EXPECT_EQ(read_file(server() / "other-name"), "old replaced");
  roll_back(patch);
  struct stat target {};
  struct stat other {};
  ASSERT_EQ(::stat((server() / "app" / "replaced.conf").c_str(), &target), 0);
  ASSERT_EQ(::stat((server() / "other-name").c_str(), &other), 0);
  EXPECT_EQ(target.st_ino, other.st_ino);
  EXPECT_EQ(target.st_nlink, 2u);
}

// An operator's root-owned link to a folder on another disk: each staged file waits on the disk
// of its target (a rename cannot cross disks), also for a target whose folders are still to be
// made there, and a rollback gives both disks back as they were.
TEST_F(PatchTransactionTest, FilesBehindALinkToAnotherDiskAreStagedOnThatDisk) {
  if (!testing::PrivateMount::available()) GTEST_SKIP() << "needs root for private mounts and root-owned links";
  const std::filesystem::path disk = dir_.path() / "other-disk";
  std::filesystem::create_directories(disk);
  const testing::PrivateMount mount = testing::PrivateMount::small_disk(disk, 1 << 20);
  write_file(disk / "data" / "big.bin", "old data");
  std::filesystem::create_symlink(disk, server() / "disk");
  const Tree server_before = testing::tree_contents(server());
  const Tree disk_before = testing::tree_contents(disk);

  PatchTransaction patch = transaction();
  patch.begin("1800000000", "1700000000");
  for (const auto& [components, name, content] :
       std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
           {{"disk", "data"}, "big.bin", "new data"}, {{"disk", "fresh", "deep"}, "made.bin", "made"}}) {
    FilePlacer::NewFile file = patch.file(components, name);
    file.write(content);
    patch.add(file);
  }
  // Staged on the other disk: its data folder, and its root for the folders still to be made.
  EXPECT_EQ(testing::tree_contents(server()), server_before);
  std::vector<std::string> staged = reserved(testing::tree_contents(disk));
  std::sort(staged.begin(), staged.end());
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_TRUE(staged[0].starts_with(".vandrel-agent-")) << staged[0];
  EXPECT_TRUE(staged[1].starts_with("data/.vandrel-agent-")) << staged[1];

  patch.seal("1800000000");
  patch.swap_in();
  EXPECT_EQ(read_file(disk / "data" / "big.bin"), "new data");
  EXPECT_EQ(read_file(disk / "fresh" / "deep" / "made.bin"), "made");
  roll_back(patch);
  EXPECT_EQ(testing::tree_contents(server()), server_before);
  EXPECT_EQ(testing::tree_contents(disk), disk_before);
  patch.clear_journal();
}

// A chain of folders below `top`, made and opened a folder at a time, since its whole path is
// longer than one call takes; removed the same way.
class DeepFolders {
 public:
  DeepFolders(std::filesystem::path top, int depth) : top_(std::move(top)) {
    for (int level = 0; level < depth; ++level) parts_.push_back(std::string(240, static_cast<char>('a' + level)));
    base::UniqueFd folder = open_top();
    for (const std::string& part : parts_) {
      EXPECT_EQ(::mkdirat(folder.get(), part.c_str(), 0755), 0);
      folder.reset(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  ~DeepFolders() {
    // Everything in the deepest folder, then each folder from the bottom up.
    for (std::size_t level = parts_.size(); level > 0; --level) {
      const base::UniqueFd parent = open_level(level - 1);
      const base::UniqueFd folder(::openat(parent.get(), parts_[level - 1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (level == parts_.size()) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd/" + std::to_string(folder.get()))) {
          ::unlinkat(folder.get(), entry.path().filename().c_str(), 0);
        }
      }
      ::unlinkat(parent.get(), parts_[level - 1].c_str(), AT_REMOVEDIR);
    }
  }
  DeepFolders(const DeepFolders&) = delete;
  DeepFolders& operator=(const DeepFolders&) = delete;

  const std::vector<std::string>& parts() const { return parts_; }
  std::size_t path_size() const { return top_.string().size() + parts_.size() * 241; }
  // The content of `name` in the deepest folder, or "(none)".
  std::string read(const char* name) const {
    const base::UniqueFd folder = open_level(parts_.size());
    const base::UniqueFd file(::openat(folder.get(), name, O_RDONLY | O_CLOEXEC));
    if (!file) return "(none)";
    std::string content(64, '\0');
    const ssize_t got = ::read(file.get(), content.data(), content.size());
    content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return content;
  }

 private:
  base::UniqueFd open_top() const { return base::UniqueFd(::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
  base::UniqueFd open_level(std::size_t level) const {
    base::UniqueFd folder = open_top();
    for (std::size_t i = 0; i < level; ++i) {
      folder.reset(::openat(folder.get(), parts_[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return folder;
  }

  std::filesystem::path top_;
  std::vector<std::string> parts_;
};

// A file 20 folders deep, its path longer than the kernel takes in one piece (each part within
// 255 bytes): staged, swapped, kept; delivered again by a later patch, swapped, and rolled back
// by a new process from the journal. No step names the folder whole.
TEST_F(PatchTransactionTest, AFileDeeperThanAPathCanNameIsPatchedLikeAnyOther) {
  const DeepFolders deep(server(), 20);
  ASSERT_GT(deep.path_size(), static_cast<std::size_t>(PATH_MAX));
  const auto stage_deep = [&](PatchTransaction& patch, std::string_view content) {
    patch.begin("1800000000", "1700000000");
    FilePlacer::NewFile file = patch.file(deep.parts(), "deep.txt");
    file.write(content);
    patch.add(file);
    patch.seal("1800000000");
  };
  {
    PatchTransaction patch = transaction();
    stage_deep(patch, "first");
    patch.swap_in();
    patch.keep();
  }
  EXPECT_EQ(deep.read("deep.txt"), "first");
  {
    PatchTransaction patch = transaction();
    stage_deep(patch, "second");
    patch.swap_in();
    EXPECT_EQ(deep.read("deep.txt"), "second");
  }
  PatchTransaction again = transaction();
  EXPECT_EQ(again.phase(), PatchPhase::swapping);
  roll_back(again);
  again.clear_journal();
  EXPECT_EQ(deep.read("deep.txt"), "first");
}

// A process started after a kill builds the transaction from the journal and does the step again
// from its start: each step, done twice, ends where it would have ended once.
TEST_F(PatchTransactionTest, EveryStepDoneAgainAfterAKillEndsWhereItWouldHaveEnded) {
  const Tree before = testing::tree_contents(server());
  {
    PatchTransaction patch = transaction();
    stage(patch);
    patch.seal("1800000000");
    // The seal kept the replaced files; the swap went as far as the first file's rename, then the
    // process died.
    const PatchFile first = journal_.read().files.front();
    ASSERT_EQ(::rename((server() / "app" / first.staged).c_str(), (server() / "app" / "replaced.conf").c_str()), 0);
  }
  {
    PatchTransaction again = transaction();
    EXPECT_EQ(again.phase(), PatchPhase::swapping);
    again.swap_in();
    again.swap_in();
    EXPECT_EQ(read_file(server() / "app" / "replaced.conf"), "new replaced");
    again.begin_rollback(RollbackKind::failed, "the server did not come up on it");
  }
  {
    PatchTransaction again = transaction();
    EXPECT_EQ(again.phase(), PatchPhase::rolling_back);
    EXPECT_EQ(again.put_back(), std::vector<std::string>{});
    EXPECT_EQ(testing::tree_contents(server()), before);
    // Put back again (a kill before its journal said so): nothing moves.
    EXPECT_EQ(again.put_back(), std::vector<std::string>{});
    EXPECT_EQ(testing::tree_contents(server()), before);
    again.clear_journal();
  }
  // A rollback after a seal whose swap never began: the files the seal kept keep their one name.
  {
    PatchTransaction patch = transaction();
    stage(patch);
    patch.seal("1800000000");
    roll_back(patch);
    EXPECT_EQ(testing::tree_contents(server()), before);
    patch.clear_journal();
  }
  // A keep that a kill cut short is finished, never undone.
  {
    PatchTransaction patch = transaction();
    stage(patch);
    patch.seal("1800000000");
    patch.swap_in();
    patch.mark(PatchPhase::keeping);
  }
  const std::string keeping = read_file(journal_.path());
  {
    PatchTransaction again = transaction();
    EXPECT_EQ(again.phase(), PatchPhase::keeping);
    again.keep();
  }
  // A kill after the kept journal was written and before the journal went: kept again, and the
  // files held on.
  write_file(journal_.path(), keeping);
  PatchTransaction again = transaction();
  EXPECT_EQ(again.phase(), PatchPhase::keeping);
  again.keep();
  EXPECT_EQ(read_file(server() / "app" / "replaced.conf"), "new replaced");
  EXPECT_EQ(reserved(testing::tree_contents(server())).size(), 2u);
  EXPECT_EQ(again.examine_kept().missing_count, 0u);
  EXPECT_EQ(again.phase(), PatchPhase::idle);
}

TEST_F(PatchTransactionTest, AStagedFileThatIsGoneFailsTheSwapAsAFaultOfTheHost) {
  PatchTransaction patch = transaction();
  stage(patch);
  patch.seal("1800000000");
  const PatchFile first = journal_.read().files.front();
  ASSERT_EQ(::unlink((server() / "app" / first.staged).c_str()), 0);
  EXPECT_THROW(patch.swap_in(), HostFault);
}

// What is staged is checked against a publisher's manifest before it is swapped in: until its
// swap it is the agent's alone, and a staged file that another account could have changed, or
// that is another file under the staged name, is not swapped in.
TEST_F(PatchTransactionTest, AStagedFileIsTheAgentsAloneUntilItsSwapAndOneChangedSinceIsNotSwappedIn) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& staged)> meddle;
  };
  const Case cases[] = {
      {"opened to other accounts", [](const auto& staged) { ASSERT_EQ(::chmod(staged.c_str(), 0666), 0); }},
      {"given to another account", [](const auto& staged) { ASSERT_EQ(::chown(staged.c_str(), 4242, 4242), 0); }},
      {"another file under its name",
       [](const auto& staged) {
         const std::filesystem::path other = staged.string() + ".other";
         write_file(other, "planted");
         ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
         ASSERT_EQ(::rename(other.c_str(), staged.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchTransaction patch = transaction();
    stage(patch);
    patch.seal("1800000000");
    const Tree sealed = testing::tree_contents(server());
    for (const PatchFile& file : journal_.read().files) {
      if (file.role != FileRole::file) continue;
      struct stat staged {};
      ASSERT_EQ(::stat((std::filesystem::path(file.folder) / file.staged).c_str(), &staged), 0);
      EXPECT_EQ(staged.st_mode & 07777, 0600u) << file.leaf;
      EXPECT_EQ(staged.st_uid, ::geteuid()) << file.leaf;
    }
    const PatchFile replaced = journal_.read().files.front();
    ASSERT_EQ(replaced.leaf, "replaced.conf");
    c.meddle(std::filesystem::path(replaced.folder) / replaced.staged);
    try {
      patch.swap_in();
      ADD_FAILURE() << "swapped in";
    } catch (const HostFault& failure) {
      EXPECT_NE(std::string(failure.what()).find("was replaced or opened to other accounts since it was staged"),
                std::string::npos)
          << failure.what();
    }
    EXPECT_EQ(read_file(server() / "app" / "replaced.conf"), "old replaced");
    patch.begin_rollback(RollbackKind::undone, "test");
    patch.put_back();
    patch.clear_journal();
    EXPECT_EQ(reserved(testing::tree_contents(server())), std::vector<std::string>{});
  }
  // Swapped in, a file has the owner and mode of the one it replaced; a new one a new file's.
  PatchTransaction patch = transaction();
  stage(patch);
  patch.seal("1800000000");
  patch.swap_in();
  struct stat added {};
  ASSERT_EQ(::stat((server() / "app" / "added.txt").c_str(), &added), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(added.st_mode & 07777, 0666u & ~mask);
}

TEST(PatchJournalTest, WhatIsWrittenReadsBackAndWhatIsNotTheAgentsReadsAsNoPatch) {
  testing::TempDir dir;
  PatchJournalFile file(dir.path() / "patch_state");
  EXPECT_EQ(file.read(), PatchJournal{});

  PatchJournal journal;
  journal.phase = PatchPhase::rolling_back;
  journal.patch_time = "1800000000";
  journal.previous_patch_time = "";
  journal.new_patch_time = "1800000001";
  journal.script_runs = 2;
  journal.script_ran = true;
  journal.rollback_kind = RollbackKind::undone;
  journal.rollback_reason = "cannot replace /srv/x: No space left on device\n";
  journal.files.push_back(PatchFile{"/srv/a folder/%odd\nname\xff", {"new", "de eper"}, "file\ttab",
                                    new_reserved_name(".staged"), new_reserved_name(".kept"), 64769, 1234567,
                                    FileRole::file, false, "/a folder/x"});
  journal.files.push_back(PatchFile{"/", {}, "x", new_reserved_name(".staged"), "", 1, 2, FileRole::file, true, {}});
  journal.files.push_back(PatchFile{"/srv/tarvex", {}, "settings.py", new_reserved_name(".staged"),
                                    new_reserved_name(".kept"), 1, 3, FileRole::delivered_settings, std::nullopt, {}});
  file.write(journal);
  EXPECT_EQ(file.read(), journal);
  file.append(PatchFile{"/b", {}, "y", new_reserved_name(".staged"), "", 3, 4, FileRole::file, std::nullopt, {}});
  EXPECT_EQ(file.read().files.size(), 4u);

  struct Case {
    const char* name;
    std::string content;
    PatchPhase phase;
    bool problem;
  };
  const Case cases[] = {
      {"an earlier version's applying", "applying\n", PatchPhase::applying, false},
      {"an earlier version's completing", "completing\n", PatchPhase::completing, false},
      {"empty", "", PatchPhase::idle, true},
      {"garbage", "rm -rf /\n", PatchPhase::idle, true},
      {"no phase", "vandrel-agent patch journal\npatch 1\n", PatchPhase::idle, true},
      {"a staged name that is not the agent's",
       "vandrel-agent patch journal\nphase swapping\nfile /srv x settings.py % 1 2 0\n", PatchPhase::idle, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file.path(), c.content);
    const PatchJournal read = file.read();
    EXPECT_EQ(read.phase, c.phase);
    EXPECT_EQ(!read.problem.empty(), c.problem) << read.problem;
  }
  // A line an append left without its end (a crash in the middle of it) is dropped.
  file.write(journal);
  std::string content = read_file(file.path());
  write_file(file.path(), content + "file /c y " + new_reserved_name(".staged"));
  EXPECT_EQ(file.read(), journal);
  // An earlier version's journal, its phase on a line of its own.
  write_file(file.path(), "vandrel-agent patch journal\nphase verifying\npatch 1800000000\nprevious 1700000000\n"
                          "file /srv x " + new_reserved_name(".staged") + " " + new_reserved_name(".kept") +
                          " 1 2 0\nscript ran\n");
  const PatchJournal earlier = file.read();
  EXPECT_EQ(earlier.problem, "");
  EXPECT_EQ(earlier.phase, PatchPhase::verifying);
  EXPECT_EQ(earlier.new_patch_time, "1800000000");
  EXPECT_TRUE(earlier.script_ran);
  EXPECT_EQ(earlier.files.at(0).replaces, std::nullopt);
}

// Once written, each step of a patch is recorded in place: no new block of the disk is needed (a
// full disk cannot keep the agent from saying what it does), and a record that a power cut tears
// leaves the step before it, which is done again.
TEST(PatchJournalTest, EachStepIsRecordedInPlaceAndATornRecordLeavesTheStepBefore) {
  testing::TempDir dir;
  PatchJournalFile file(dir.path() / "patch_state");
  PatchJournal journal;
  journal.phase = PatchPhase::swapping;
  journal.patch_time = "1800000000";
  journal.files.push_back(PatchFile{"/srv", {}, "x", new_reserved_name(".staged"), new_reserved_name(".kept"), 1, 2,
                                    FileRole::file, true, {}});
  file.write(journal);
  struct stat written {};
  ASSERT_EQ(::stat(file.path().c_str(), &written), 0);

  const std::vector<PatchPhase> steps = {PatchPhase::completing, PatchPhase::verifying, PatchPhase::rolling_back,
                                         PatchPhase::rolled_back};
  for (const PatchPhase phase : steps) {
    journal.phase = phase;
    if (phase == PatchPhase::rolling_back) {
      journal.rollback_kind = RollbackKind::failed;
      journal.rollback_reason = "the server did not come up on it within 60 s " + std::string(600, 'x');
    }
    file.mark(journal);
    struct stat now {};
    ASSERT_EQ(::stat(file.path().c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, written.st_ino) << "the journal was replaced, not written in place";
    EXPECT_EQ(now.st_size, written.st_size);
    PatchJournal reread = PatchJournalFile(file.path()).read();
    EXPECT_EQ(reread.phase, phase);
    // A reason too long for the record is cut, never spilled.
    if (phase >= PatchPhase::rolling_back) {
      EXPECT_TRUE(reread.rollback_reason.starts_with("the server did not come up on it within 60 s xxx"));
      EXPECT_LT(reread.rollback_reason.size(), 500u);
    }
  }
  // The record of "rolled back" torn by a power cut: the journal reads at "rolling back".
  std::string content = read_file(file.path());
  const std::size_t latest = content.find("state 6 ");
  ASSERT_NE(latest, std::string::npos);
  content[latest + 100] = '#';
  write_file(file.path(), content);
  EXPECT_EQ(PatchJournalFile(file.path()).read().phase, PatchPhase::rolling_back);
  // Read afresh by a new process, the journal takes the next record in the torn one's place.
  PatchJournalFile again(file.path());
  journal = again.read();
  journal.phase = PatchPhase::rolled_back;
  again.mark(journal);
  EXPECT_EQ(PatchJournalFile(file.path()).read().phase, PatchPhase::rolled_back);
}

// A FIFO or a folder in the journal's place holds the agent neither when it reads the journal (no
// patch under way, and the problem named) nor when it appends to it (a fault of the host).
TEST(PatchJournalTest, OnlyARegularFileIsTakenForTheJournal) {
  testing::TempDir dir;
  PatchJournalFile file(dir.path() / "patch_state");
  struct Place {
    const char* what;
    void (*lay)(const std::filesystem::path&);
    const char* append_reason;
  };
  const Place places[] = {
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "No such device or address"},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "Is a directory"},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    std::filesystem::remove_all(file.path());
    place.lay(file.path());
    const PatchJournal read = file.read();
    EXPECT_EQ(read.phase, PatchPhase::idle);
    EXPECT_EQ(read.problem, "cannot read " + file.path().string() + ": not a regular file");
    try {
      file.append(PatchFile{"/b", {}, "y", new_reserved_name(".staged"), "", 3, 4, FileRole::file, std::nullopt, {}});
      ADD_FAILURE() << "appended to " << place.what;
    } catch (const HostFault& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open " + file.path().string() + ": " + place.append_reason);
    }
  }
}

}  // namespace
}  // namespace vandrel::local
