/*
 * Feeds hand-built file records to VandrelAgent::write_file_record and checks what ends up in a
 * temporary server directory. A test builds a payload string, and place() passes it through a
 * MemoryStream and a PayloadReader to the agent, then closes the batch with place_model_batch; a
 * placed file is looked for only after that second call. Refused records are judged by the
 * exception and, in several tests, by comparing server_tree() before and after. Tests that change
 * owners or cover account files need root and skip themselves without it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <set>

#include "agent/vandrel_agent.h"
#include "local/file_io.h"
#include "support/agent_fixture.h"
#include "support/file_records.h"
#include "support/memory_stream.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace vandrel::agent {
namespace {

using testing::file_record;
using testing::file_record_with_header;
using testing::read_file;
using testing::record_header;
using testing::write_file;

// GoogleTest builds a new fixture for each test, so each starts with its own tree and agent, while
// the cases of a table inside one test share them.
class FileRecordTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return tree_.root(); }
  std::filesystem::path server() const { return tree_.server(); }
  // Every path below the server directory, folders with a trailing "/".
  std::set<std::string> server_tree() const {
    // The set sorts the paths, so two snapshots compare equal whatever order the iterator
    // returned. Contents are not recorded: a test that cares about an overwritten file has to read
    // it as well.
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server())) {
      paths.insert(std::filesystem::relative(entry.path(), server()).string() + (entry.is_directory() ? "/" : ""));
    }
    return paths;
  }
  // Places a file record that arrives in pieces, as the last of its set; a missing payload is one
  // whose frame announced 100 bytes and whose stream ended before any of them.
  void place(const std::optional<std::string>& payload, bool set_owner = false) {
    testing::MemoryStream stream(payload.value_or(""), 4000);
    // Without a payload the stream is empty while the reader still expects 100 bytes, which keeps
    // a missing payload distinct from an empty one, announced as 0 bytes.
    link::PayloadReader reader(stream, payload ? payload->size() : 100);
    try {
      agent_->write_file_record(reader, set_owner);
    } catch (const std::exception&) {
      // A record that fails after its file was taken (no www-data) still has it placed.
      agent_->place_model_batch(true);
      throw;
    }
    agent_->place_model_batch(true);
    EXPECT_EQ(reader.remaining(), 0u);  // read to its end
  }

  // Declared before agent_, because members are initialised in order of declaration and the agent
  // is built from this tree's environment.
  testing::AgentTree tree_{"PATCH_UNIXTIME = 1\n"};
  std::optional<VandrelAgent> agent_{std::in_place, tree_.environment()};
};

// Components are joined in front of the file name and their folders are made: {"a", "b/c"} with
// "f.txt" gives a/b/c/f.txt. Dots inside a longer name, as in "a..b" or "..f", do not count as
// climbing.
TEST_F(FileRecordTest, PlacesFilesWhereTheirComponentsSay) {
  struct Case {
    const char* name;
    std::vector<std::string> components;
    std::string file_name;
    std::string expected_path;
  };
  const Case cases[] = {
      {"no components", {}, "top.txt", "top.txt"},
      {"nested components", {"a", "b/c"}, "f.txt", "a/b/c/f.txt"},
      {"empty component adds nothing", {"", "x", ""}, "f", "x/f"},
      {"non-ASCII names", {"modèles"}, "größe.json", "modèles/größe.json"},
      {"dots that do not climb", {"a..b", "."}, "..f", "a..b/./..f"},
  };
  for (const auto& c : cases) {
    place(file_record(c.components, c.file_name, std::string("content of ") + c.name));
    EXPECT_EQ(read_file(server() / c.expected_path), std::string("content of ") + c.name) << c.name;
  }
}

TEST_F(FileRecordTest, HeaderLengthDecidesWhereTheContentStarts) {
  const std::string header = record_header({}, "f");
  // Longer than what follows: everything is header and the file is empty.
  place(file_record_with_header(header, "", 1000));
  EXPECT_EQ(read_file(server() / "f"), "");
  // Empty content gives an empty file; binary content is written unchanged.
  place(file_record({}, "g", ""));
  EXPECT_EQ(std::filesystem::file_size(server() / "g"), 0u);
  // The length is given because the text starts with a NUL; built as a plain C string it would
  // come out empty.
  const std::string binary("\0\xff\r\n\x00z", 6);
  place(file_record({}, "h", binary));
  EXPECT_EQ(read_file(server() / "h"), binary);
}

TEST_F(FileRecordTest, BrokenOrHostileRecordsFailBeforeAnythingIsCreated) {
  const auto tree_before = server_tree();
  struct Case {
    const char* name;
    std::optional<std::string> payload;
  };
  const std::string valid = record_header({"a"}, "f");
  // Some literals are split after a hex escape, as in "\xa1" "f", because the escape takes in
  // every hex digit that follows and would swallow the f.
  const Case cases[] = {
      {"missing payload", std::nullopt},
      {"3 bytes", std::string("\0\0\0", 3)},
      {"header length 0", file_record_with_header("", "x", 0)},
      {"stray bytes inside the header", file_record_with_header(valid + "\xc0", "")},
      {"header cut short", file_record_with_header(valid.substr(0, valid.size() - 1), "", static_cast<std::int64_t>(valid.size()) - 1)},
      {"header not a list", file_record_with_header("\xa1" "f", "")},
      {"list of one element", file_record_with_header("\x91\x90", "")},
      {"components not a list", file_record_with_header("\x92\xa1" "a\xa1" "f", "")},
      {"binary path component", file_record_with_header("\x92\x91\xc4\x01" "a\xa1" "f", "")},
      {"number as file name", file_record_with_header("\x92\x90\x05", "")},
      {"date-time as file name",
       file_record_with_header(std::string("\x92\x90\x81\xac__datetime__\xaa" "2024-03-09"), "")},
      {"component ..", file_record({"a", ".."}, "f", "x")},
      {"component climbing inside", file_record({"a/../../b"}, "f", "x")},
      {"absolute component", file_record({"/etc"}, "f", "x")},
      {"absolute file name", file_record({}, "/etc/passwd", "x")},
      {"file name climbing after a folder", file_record({}, "a/../../f", "x")},
      {"NUL in the file name", file_record({}, std::string("f\0.txt", 6), "x")},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(place(c.payload), std::runtime_error) << c.name;
  }
  // One comparison covers the whole table, since no case may add a path. It matters most where the
  // first part is acceptable, as in {"a", ".."}: folder a must not remain when the second
  // component is refused.
  EXPECT_EQ(server_tree(), tree_before);
}

TEST_F(FileRecordTest, ARecordCutShortOrWithAnOversizedHeaderLeavesNothingBehind) {
  write_file(server() / "kept", "old");
  const auto tree_before = server_tree();
  const std::string content(300'000, 'c');
  const std::string whole = file_record({"new", "deeper"}, "f.bin", content);
  struct Case {
    const char* name;
    std::string arrives;    // what comes before the stream ends
    std::uint64_t length;   // what the frame announced
    std::string failure;
  };
  const std::string kept = file_record({}, "kept", content);
  // One component of 70,000 bytes takes the header over the limit of 65,536. Nothing is cut off
  // this record, so its failure comes from the header's size and not from a stream that ended
  // early.
  const std::string big_header = record_header({std::string(70'000, 'a')}, "f");
  const Case cases[] = {
      {"cut in the content, under new folders", whole.substr(0, 200'000), whole.size(),
       "payload cut short: the stream ended " + std::to_string(whole.size() - 200'000) + " bytes before its end"},
      {"cut in the content of an existing file", kept.substr(0, 100), kept.size(),
       "payload cut short: the stream ended " + std::to_string(kept.size() - 100) + " bytes before its end"},
      {"cut in the header", whole.substr(0, 10), whole.size(),
       "payload cut short: the stream ended " + std::to_string(whole.size() - 10) + " bytes before its end"},
      {"a header above the limit", file_record_with_header(big_header, "x"), big_header.size() + 5,
       "file record: a header of " + std::to_string(big_header.size()) +
           " bytes is more than the 65536 a record header may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryStream stream(c.arrives, 4000);
    // The reader is told the announced length, not the number of bytes that arrive. The failure
    // text reports the gap, which for the first case is whole.size() minus 200,000.
    link::PayloadReader reader(stream, c.length);
    try {
      // Called directly because place() announces a given payload's true length and closes the
      // batch afterwards. The checks below see the disk as the failed call itself left it.
      agent_->write_file_record(reader, false);
      ADD_FAILURE() << "placed";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), c.failure);
    }
    EXPECT_EQ(server_tree(), tree_before);
    EXPECT_EQ(read_file(server() / "kept"), "old");
  }
}

TEST_F(FileRecordTest, NamesNoFileSystemTakesAreRefusedWithTheRecordNotTakenForAFaultOfTheHost) {
  // Under folders still to be made, such names would reach the final rename: a host fault there
  // ends the sync run and fetches the same record again every second.
  const auto tree_before = server_tree();
  const std::string long_name(256, 'n');
  // The failure text quotes the first 40 bytes of a long name, then dots, while the length it
  // states is the full 256.
  const std::string shown_long = "'" + std::string(40, 'n') + "...'";
  struct Case {
    const char* name;
    std::string payload;
    std::string failure;
  };
  const Case cases[] = {
      {"file name '.'", file_record({"new"}, ".", "x"), "file record: file name names a folder, not a file: '.'"},
      {"file name ending in '/.'", file_record({"new"}, "deeper/.", "x"),
       "file record: file name names a folder, not a file: 'deeper/.'"},
      {"file name of 256 bytes", file_record({"new"}, long_name, "x"),
       "file record: a path part of 256 bytes is longer than the 255 a name may have: " + shown_long},
      {"folder in the file name of 256 bytes", file_record({}, long_name + "/f", "x"),
       "file record: a path part of 256 bytes is longer than the 255 a name may have: " + shown_long},
      {"component of 256 bytes after one that would be made", file_record({"new/" + long_name}, "f", "x"),
       "file record: a path part of 256 bytes is longer than the 255 a name may have: " + shown_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Handlers are tried in order, so the one for HostFault stands first; a more general handler
    // before it could hide the difference this test is about.
    try {
      place(c.payload);
      ADD_FAILURE() << "placed";
    } catch (const local::HostFault& fault) {
      ADD_FAILURE() << "taken for a fault of the host: " << fault.what();
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), c.failure);
    }
    EXPECT_EQ(server_tree(), tree_before);
  }
  // A name of 255 bytes is a name like any other.
  place(file_record({"new"}, std::string(255, 'n'), "x"));
  EXPECT_EQ(read_file(server() / "new" / std::string(255, 'n')), "x");
}

TEST_F(FileRecordTest, ExistingFileIsOverwrittenWholeAndKeepsItsMode) {
  // Longer than the new content, so that a tail left over from it would show.
  write_file(server() / "a" / "f", "a much longer old content");
  ASSERT_EQ(::chmod((server() / "a" / "f").c_str(), 0600), 0);
  place(file_record({"a"}, "f", "new"));
  EXPECT_EQ(read_file(server() / "a" / "f"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((server() / "a" / "f").c_str(), &st), 0);
  // The mask keeps the permission, set-ID and sticky bits and drops the file type that st_mode
  // also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FileRecordTest, ExistingFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  write_file(server() / "a" / "f", "old");
  // Numeric ids need no matching account, and the two differ so that a swapped owner and group
  // would show.
  ASSERT_EQ(::chown((server() / "a" / "f").c_str(), 12345, 23456), 0);
  place(file_record({"a"}, "f", "new"));
  struct stat st {};
  ASSERT_EQ(::stat((server() / "a" / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
}

TEST_F(FileRecordTest, SymbolicLinkAtTheTargetIsNeverWrittenThrough) {
  write_file(root().parent_path() / "outside", "precious");
  std::filesystem::create_symlink(root().parent_path() / "outside", server() / "link");
  EXPECT_THROW(place(file_record({}, "link", "overwritten")), std::runtime_error);
  EXPECT_EQ(read_file(root().parent_path() / "outside"), "precious");

  // An ordinary open of a FIFO for writing waits for a reader, and this one has none, so an agent
  // that simply opened its target would hang the test.
  ASSERT_EQ(::mkfifo((server() / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(place(file_record({}, "fifo", "x")), std::runtime_error);  // fails, does not block
}

TEST_F(FileRecordTest, PlacesWhatItCanAndFailsOnWhatIsNotAFolder) {
  write_file(server() / "plain", "x");
  // The folder path is taken by a file: nothing is created, the record fails.
  EXPECT_THROW(place(file_record({"plain"}, "f", "x")), std::runtime_error);
  // A "/" in the file name leads into a folder that does not exist: not created, so it fails.
  EXPECT_THROW(place(file_record({}, "sub/f", "x")), std::runtime_error);
  // A slash inside a component behaves differently: {"a", "b/c"} in the first test has its folders
  // made. Only the component list creates folders, never the file name.
  EXPECT_FALSE(std::filesystem::exists(server() / "sub"));
  // An empty file name names the folder itself.
  EXPECT_THROW(place(file_record({"d"}, "", "x")), std::runtime_error);
}

TEST_F(FileRecordTest, OwnerChangeGivesTheFileToWwwData) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  if (::getpwnam("www-data") == nullptr || ::getgrnam("www-data") == nullptr) GTEST_SKIP() << "no www-data here";
  place(file_record({"models", "forms"}, "f.json", "{}"), true);
  struct stat st {};
  ASSERT_EQ(::stat((server() / "models" / "forms" / "f.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam("www-data")->pw_uid);
  EXPECT_EQ(st.st_gid, ::getgrnam("www-data")->gr_gid);
  // Only the file changes owner, not the folders created for it.
  ASSERT_EQ(::stat((server() / "models").c_str(), &st), 0);
  // The test runs as root past the check above, so uid 0 shows that the folder kept the owner it
  // was made with.
  EXPECT_EQ(st.st_uid, 0u);
  // Without the owner change an existing file keeps its owner.
  place(file_record({"models", "forms"}, "f.json", "[]"));
  ASSERT_EQ(::stat((server() / "models" / "forms" / "f.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam("www-data")->pw_uid);
}

TEST_F(FileRecordTest, WithoutAWwwDataAccountTheFileIsPlacedAndTheRecordFails) {
  if (!testing::PrivateMount::available()) GTEST_SKIP() << "needs root for private mounts";
  write_file(root().parent_path() / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
  write_file(root().parent_path() / "group", "root:x:0:\n");
  const auto passwd = testing::PrivateMount::file_over(root().parent_path() / "passwd", "/etc/passwd");
  const auto group = testing::PrivateMount::file_over(root().parent_path() / "group", "/etc/group");
  // The second record must fail like the first: the missing account has to be reported for each
  // record, not once per agent.
  for (const char* name : {"first.json", "second.json"}) {
    try {
      place(file_record({"models"}, name, "{}"), true);
      ADD_FAILURE() << "given to an account that does not exist";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), "no account www-data");
    }
    // The file is there although the call threw, because place() closes the batch in its handler
    // before it passes the exception on.
    EXPECT_EQ(read_file(server() / "models" / name), "{}");
  }
}

}  // namespace
}  // namespace vandrel::agent
