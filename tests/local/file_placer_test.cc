// Putting delivered files on the host: whole or not at all, never outside the root, and a fault of
// the host told apart from a path that is refused.

#include "local/file_placer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "local/file_io.h"
#include "local/replacement_file.h"
#include "support/file_size_limit.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace vandrel::local {
namespace {

using testing::PrivateMount;
using testing::FileSizeLimit;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Components = std::vector<std::string>;

// Each test gets its own temporary folder with a `server` folder inside it as the placer's root,
// and a sibling `outside` that stands for the rest of the host and does not exist until a test
// makes it. Tests lay out files, call `place()`, then compare contents and a `tree()` listing, so
// that a leftover or a missing entry shows as well as wrong bytes. One placer serves a whole test,
// so folders it holds open carry over from one `place()` to the next until `forget_folders()`.
class FilePlacerTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the placer is built while its root does not
  // exist yet; the root is there by the first `place()`.
  FilePlacerTest() { std::filesystem::create_directories(root()); }

  std::filesystem::path root() const { return dir_.path() / "server"; }
  std::filesystem::path outside() const { return dir_.path() / "outside"; }
  // Every path below `top`, folders with a trailing "/".
  static std::set<std::string> tree(const std::filesystem::path& top) {
    std::set<std::string> paths;
    // A missing folder lists as empty instead of making the iterator throw, so `tree(outside())`
    // can be compared whether or not the folder was ever made.
    if (!std::filesystem::exists(top)) return paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
      // The iterator does not descend into symbolic links, but `is_directory()` follows them: a
      // link to an existing folder is listed as `name/` without its contents, a dangling one as
      // plain `name`.
      paths.insert(std::filesystem::relative(entry.path(), top).string() + (entry.is_directory() ? "/" : ""));
    }
    return paths;
  }
  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    // `lstat` looks at the entry itself, so a link in place of the file would not pass for its
    // target. The mask 07777 drops the file type and keeps setuid, setgid and sticky beside the
    // nine permission bits.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Must stay declared before `placer_`, whose initialiser calls `root()` and so reads `dir_`; in
  // reverse order, the placer also goes before the folder is removed.
  TempDir dir_;
  FilePlacer placer_{root()};
};

TEST_F(FilePlacerTest, NewContentReplacesTheOldWholeAndLeavesNothingElseBehind) {
  // The old content is the longer one so that overwriting in place without truncating would show,
  // as `newold content, longer than the new one`.
  write_file(root() / "a" / "kept.conf", "an old content, longer than the new one");
  ASSERT_EQ(::chmod((root() / "a" / "kept.conf").c_str(), 04750), 0);
  placer_.place({"a"}, "kept.conf", "new");
  // One component may hold several folders: `b/c` is split, and both levels are created below the
  // existing `a`.
  placer_.place({"a", "b/c"}, "fresh.txt", "fresh");

  EXPECT_EQ(read_file(root() / "a" / "kept.conf"), "new");
  // The replaced file carries every permission bit over.
  EXPECT_EQ(mode_of(root() / "a" / "kept.conf"), 04750u);
  // A new file gets the defaults: the process's umask applied to 0666.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022, for example, this expects 0644.
  EXPECT_EQ(mode_of(root() / "a" / "b" / "c" / "fresh.txt"), 0666u & ~mask);
  EXPECT_EQ(tree(root()), (std::set<std::string>{"a/", "a/kept.conf", "a/b/", "a/b/c/", "a/b/c/fresh.txt"}));
}

TEST_F(FilePlacerTest, AReplacedFileKeepsItsOwnerAndGroupAndItsModeAfterThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  write_file(root() / "kept.conf", "old");
  // Owner and group differ so that swapping the two would be noticed.
  ASSERT_EQ(::chown((root() / "kept.conf").c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod((root() / "kept.conf").c_str(), 04750), 0);  // after the owner, which clears it
  placer_.place({}, "kept.conf", "new");
  struct stat kept {};
  ASSERT_EQ(::stat((root() / "kept.conf").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_uid, 4242u);
  EXPECT_EQ(kept.st_gid, 4343u);
  // Changing the owner of an executable file clears its setuid bit on Linux, so the placer has to
  // set the mode last; the other way round this would read 0750.
  EXPECT_EQ(kept.st_mode & 07777, 04750u);
}

TEST_F(FilePlacerTest, RefusedPathsFailBeforeAnythingIsCreatedAndAreNoHostFault) {
  write_file(root() / "plain", "x");
  std::filesystem::create_directories(root() / "d");
  std::filesystem::create_symlink(outside(), root() / "link-at-target");
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  // Taken after all the fixtures are laid, so that any entry a refused path creates, even an empty
  // folder, makes the final comparison differ.
  const auto before = tree(root());
  struct Case {
    const char* name;
    Components components;
    std::string file_name;
    std::string failure;
  };
  const std::string r = root().string();
  // Folders named in the components are created when missing, while those inside the file name
  // must already exist, hence the failure for `sub/f`. `d/../../f` enters `d`, returns to the root
  // and then leaves it. The NUL case gives its length, 6, because a plain literal would end at the
  // NUL and test only `f`.
  const Case cases[] = {
      {"component ..", {"a", ".."}, "f", "path leaves " + r + ": '..'"},
      {"component climbing inside", {"a/../../b"}, "f", "path leaves " + r + ": 'a/../../b'"},
      {"absolute component", {"/etc"}, "f", "absolute path '/etc'"},
      {"absolute file name", {}, "/etc/passwd", "absolute path '/etc/passwd'"},
      {"file name climbing after a folder", {}, "d/../../f", "path leaves " + r + ": 'd/../../f'"},
      {"NUL in the file name", {}, std::string("f\0.txt", 6), "path holds a NUL character: 'f?.txt'"},
      {"the agent's own name for new files", {}, "d/.vandrel-agent-0123456789abcdef.tmp",
       "file name is kept for the agent's own new files: 'd/.vandrel-agent-0123456789abcdef.tmp'"},
      {"a file where a folder belongs", {"plain"}, "f", r + "/plain is not a folder"},
      {"a folder in the file name that does not exist", {}, "sub/f",
       "cannot open the folder " + r + "/sub: No such file or directory"},
      {"an empty file name", {"d"}, "", "file name names a folder, not a file: ''"},
      {"a file name ending in /", {}, "d/", "file name names a folder, not a file: 'd/'"},
      {"a folder at the target", {}, "d", "not a regular file: " + r + "/d is a folder"},
      {"a symbolic link at the target", {}, "link-at-target", "not a regular file: " + r + "/link-at-target is a symbolic link"},
      {"a FIFO at the target", {}, "fifo", "not a regular file: " + r + "/fifo is a FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      placer_.place(c.components, c.file_name, "content");
      ADD_FAILURE() << "placed";
    } catch (const HostFault& fault) {
      // `HostFault` is itself a `std::runtime_error`, so its handler has to come first; below the
      // general one it would never be reached.
      ADD_FAILURE() << "taken for a fault of the host: " << fault.what();
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), c.failure);
    }
  }
  EXPECT_EQ(tree(root()), before);
  // `link-at-target` points here, so writing through that link would have created this path.
  EXPECT_FALSE(std::filesystem::exists(outside()));
}

TEST_F(FilePlacerTest, SymbolicLinksOnTheWayAreFollowedOnlyWhenRootOwnsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of another account need root to be made";
  std::filesystem::create_directories(outside() / "disk");
  // An operator's links to another disk: absolute, relative, and through a chain of two.
  std::filesystem::create_symlink(outside() / "disk", root() / "static");
  std::filesystem::create_symlink("../outside/disk", root() / "relative");
  std::filesystem::create_symlink("static", root() / "chain");
  placer_.place({"static", "css"}, "site.css", "absolute");
  placer_.place({"relative"}, "r.txt", "relative");
  // `chain` leads to `static`, which leads to `outside/disk`, so the file lands in the `css`
  // folder that the first placement created there.
  placer_.place({"chain/css"}, "c.txt", "chained");
  EXPECT_EQ(read_file(outside() / "disk" / "css" / "site.css"), "absolute");
  EXPECT_EQ(read_file(outside() / "disk" / "r.txt"), "relative");
  EXPECT_EQ(read_file(outside() / "disk" / "css" / "c.txt"), "chained");

  // A link that another account planted leads nowhere, wherever it stands on the way: in a
  // component, in the file name's folders, or as the second link of a chain.
  std::filesystem::create_symlink(outside() / "disk", root() / "planted");
  // `lchown` changes the link itself; `chown` would follow it and give away the folder `disk`
  // instead.
  ASSERT_EQ(::lchown((root() / "planted").c_str(), 1000, 1000), 0);
  // This link stays root's own, so it is followed, and the refusal names `planted`, the second
  // link, rather than `via-root`.
  std::filesystem::create_symlink("planted", root() / "via-root");
  // A root link that leads nowhere: what it names is not created.
  std::filesystem::create_symlink(outside() / "nowhere" / "deep", root() / "dangling");
  // Taken after the three placements that succeed, so only what the refused ones might add can
  // make a difference.
  const auto before = tree(outside());
  const std::string r = root().string();
  struct Case {
    const char* name;
    Components components;
    std::string file_name;
    std::string failure;
  };
  const Case cases[] = {
      {"in a component", {"planted"}, "x.txt",
       r + "/planted is a symbolic link owned by user id 1000, not by root: not followed"},
      {"in the file name", {}, "planted/x.txt",
       r + "/planted is a symbolic link owned by user id 1000, not by root: not followed"},
      {"behind a root link", {"via-root", "deeper"}, "x.txt",
       r + "/planted is a symbolic link owned by user id 1000, not by root: not followed"},
      {"a root link that leads nowhere", {"dangling", "x"}, "x.txt",
       "cannot open the folder " + outside().string() + "/nowhere: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      placer_.place(c.components, c.file_name, "through a planted link");
      ADD_FAILURE() << "placed";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), c.failure);
      // A refused link is a fault of the path, not of the host, so it must not arrive as the
      // derived type.
      EXPECT_EQ(dynamic_cast<const HostFault*>(&failure), nullptr);
    }
  }
  EXPECT_EQ(tree(outside()), before);
}

TEST_F(FilePlacerTest, AFailedWriteIsAHostFaultAndKeepsTheOldFileWhole) {
  write_file(root() / "f.bin", "old");
  {
    // The content is twice the limit, so a write can get partway before it fails. The inner scope
    // lifts the limit again before the checks below.
    const FileSizeLimit limit(4096);
    EXPECT_THROW(placer_.place({}, "f.bin", std::string(8192, 'n')), HostFault);
    EXPECT_THROW(placer_.place({"new"}, "g.bin", std::string(8192, 'n')), HostFault);
  }
  EXPECT_EQ(read_file(root() / "f.bin"), "old");
  // No part of either file stays, nor the folder the second one was to go to: folders are made
  // only once the content is whole.
  EXPECT_EQ(tree(root()), (std::set<std::string>{"f.bin"}));
}

TEST_F(FilePlacerTest, AFullOrReadOnlyDiskIsAHostFaultAndLeavesNoCutFile) {
  if (!PrivateMount::available()) GTEST_SKIP() << "needs root for private mounts";
  // Mount points have to exist before anything is mounted on them, and `frozen/f` has to be
  // written while its folder still accepts writes.
  std::filesystem::create_directories(root() / "small");
  std::filesystem::create_directories(root() / "frozen");
  write_file(root() / "frozen" / "f", "old");
  // Mounted before the first placement into `small`: the placer keeps walked folders open, and one
  // opened earlier would be the folder underneath the mount.
  const PrivateMount small = PrivateMount::small_disk(root() / "small", 64 * 1024);
  placer_.place({"small"}, "kept", "old");

  try {
    placer_.place({"small"}, "kept", std::string(256 * 1024, 'x'));
    ADD_FAILURE() << "placed on a full disk";
  } catch (const HostFault& fault) {
    // The message names the file being delivered, not the temporary name its content is written
    // under.
    EXPECT_EQ(std::string(fault.what()), "cannot write " + (root() / "small" / "kept").string() +
                                             ": No space left on device");
  }
  EXPECT_THROW(placer_.place({"small", "sub"}, "new", std::string(256 * 1024, 'x')), HostFault);
  EXPECT_EQ(read_file(root() / "small" / "kept"), "old");
  // Neither the folder `sub` nor a partly written temporary file may remain on the full disk.
  EXPECT_EQ(tree(root() / "small"), (std::set<std::string>{"kept"}));

  const PrivateMount frozen = PrivateMount::read_only(root() / "frozen");
  // The first call would replace a file, the second would need a new folder; a read-only disk has
  // to give the same kind of fault for both.
  EXPECT_THROW(placer_.place({"frozen"}, "f", "new"), HostFault);
  EXPECT_THROW(placer_.place({"frozen", "sub"}, "f", "new"), HostFault);
  EXPECT_EQ(read_file(root() / "frozen" / "f"), "old");
  EXPECT_EQ(tree(root() / "frozen"), (std::set<std::string>{"f"}));
}

TEST_F(FilePlacerTest, WhatACrashLeftBehindGoesWhenItsFolderNextReceivesAFile) {
  write_file(root() / "a" / ".vandrel-agent-00000000000000aa.tmp", "left by a crash");
  write_file(root() / "a" / ".vandrel-agent-notmine.tmp", "not a name the agent gives");
  write_file(root() / "b" / ".vandrel-agent-00000000000000bb.tmp", "left by a crash");
  placer_.place({"a"}, "f", "x");
  // Only the name with sixteen hexadecimal digits is removed, and only in `a`, which received a
  // file; the same kind of leftover in `b` stays until something is placed there.
  EXPECT_EQ(tree(root()), (std::set<std::string>{"a/", "a/.vandrel-agent-notmine.tmp", "a/f", "b/",
                                                 "b/.vandrel-agent-00000000000000bb.tmp"}));
}

TEST_F(FilePlacerTest, AWalkedFolderIsKeptOpenUntilForgottenAndThenWalkedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of another account need root to be made";
  placer_.place({"a"}, "first", "1");
  // The folder is moved away and a planted link takes its place: the folder kept open is the one
  // that was walked, so the next file still lands in it, wherever it now is.
  std::filesystem::rename(root() / "a", root() / "moved");
  // The link needs a real folder behind it, so that a file wrongly placed through it would land
  // there and show in the last check.
  std::filesystem::create_directories(outside());
  std::filesystem::create_symlink(outside(), root() / "a");
  // Without this the link would belong to root and be followed, and the third placement would
  // succeed.
  ASSERT_EQ(::lchown((root() / "a").c_str(), 1000, 1000), 0);
  placer_.place({"a"}, "second", "2");
  EXPECT_EQ(read_file(root() / "moved" / "second"), "2");
  // Once forgotten, the path is walked again, and the planted link is refused.
  placer_.forget_folders();
  EXPECT_THROW(placer_.place({"a"}, "third", "3"), std::runtime_error);
  EXPECT_EQ(tree(outside()), std::set<std::string>{});
}

}  // namespace
}  // namespace vandrel::local
