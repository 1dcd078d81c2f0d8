// Sync runs after the model sync: polling the patch time, and applying a newer patch from the stop
// of the server through the placed files and the recorded patch time to its start.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/file_records.h"
#include "support/private_mounts.h"
#include "support/sync_rig.h"
#include "support/temp_dir.h"

namespace vandrel::agent {
namespace {

using testing::Answer;
using testing::file_record;
using testing::file_record_with_header;
using testing::PrivateMount;
using testing::read_file;
using testing::record_header;
using testing::RigSetup;
using testing::ServerBehaviour;
using testing::SyncRig;
using namespace testing::sync_lines;
using testing::write_file;

// The end of a patch whose server comes up at once: the stop, what happens between the swap and
// the start (`between`), the start and the first look at the server, ten seconds later.
Lines swapped_in(const Lines& between = {}) {
  Lines lines = {"control stop", "control status: NOT RUNNING"};
  lines.insert(lines.end(), between.begin(), between.end());
  lines.insert(lines.end(), {"control start", "sleep 10", "control status: RUNNING"});
  return lines;
}

Lines joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string settings_with(std::string_view patch_unixtime) {
  return "PATCH_UNIXTIME = " + std::string(patch_unixtime) + "\n";
}

// A rig whose agent has done its model sync already, so that the run starts polling.
struct PollingRig : SyncRig {
  explicit PollingRig(RigSetup setup) : SyncRig(std::move(setup)) { agent().first_run = false; }
};

TEST(SyncRunTest, PatchTimesAreComparedAsText) {
  struct Case {
    const char* name;
    std::string local;
    std::string reply_action;
    std::string vandrel;
    bool newer;
  };
  const Case cases[] = {
      {"equal", "1700000000", "put_patch_unixtime", "1700000000", false},
      {"10 is not after 9", "9", "put_patch_unixtime", "10", false},
      {"9 is after 10", "10", "put_patch_unixtime", "9", true},
      {"a longer text with the same start is after", "1700000000", "put_patch_unixtime", "17000000000", true},
      {"empty vandrel time is never newer", "1700000000", "put_patch_unixtime", "", false},
      {"empty local time is before any other", "", "put_patch_unixtime", "0", true},
      {"both empty", "", "put_patch_unixtime", "", false},
      {"the reply action is not examined", "1700000000", "put_file_done", "1800000000", true},
      {"the reply action is not examined either way", "1700000000", "put_file_done", "", false},
      // The local time is whatever settings.py holds, compared as the text it is.
      {"a local time with a comment after it", "1700000000 # UTC", "put_patch_unixtime", "1700000000", false},
      {"a local time above ASCII is after any digits", "\xc3\xa9", "put_patch_unixtime", "9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollingRig rig(RigSetup().settings(settings_with(c.local)).answers({{{c.reply_action, c.vandrel}}}));
    rig.run();

    const Lines not_newer = {kPollRequest, "sleep 1", polled(c.reply_action), kPollRequest, kEndedWhilePolling};
    // No wait before the first fetch, and the progress line already names it; the server runs on
    // while the patch is fetched.
    const Lines newer = {kPollRequest, fetching(c.reply_action), kFetchRequest, kEndedWhileFetching};
    EXPECT_EQ(rig.timeline(), c.newer ? newer : not_newer);
    EXPECT_EQ(rig.agent().patch_unixtime, c.local);
    EXPECT_EQ(rig.agent().main_vandrel, link::Value(std::string()));
  }
}

TEST(SyncRunTest, PatchTimeThatIsNoTextEndsTheRun) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    Lines timeline;
  };
  const Case cases[] = {
      {"poll reply not UTF-8",
       {{"put_patch_unixtime", "18\xff"}},
       {kPollRequest, "ERROR patch time from the vandrel is not valid UTF-8"}},
      {"poll reply cut short",
       {Answer::cut_short_after_half("put_patch_unixtime", "1800000000")},
       {kPollRequest, "ERROR patch time reply cut short"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollingRig rig(RigSetup().answers({c.answers}));
    rig.run();
    EXPECT_EQ(rig.timeline(), c.timeline);
    EXPECT_EQ(rig.agent().main_vandrel, link::Value(std::string()));
    EXPECT_EQ(rig.agent().patch_unixtime, "1700000000");
    EXPECT_EQ(read_file(rig.settings_file()), settings_with("1700000000"));
  }
}

TEST(SyncRunTest, PatchTimeThatIsNotDecimalDigitsEndsTheRunAndIsNeverRecorded) {
  struct Case {
    const char* name;
    std::string value;
    std::string why;  // what the failure says of it
  };
  const Case cases[] = {
      {"a line break and a line of Python", "1800000000\nINJECTED = True",
       "not a whole number in decimal digits: '1800000000?INJECTED = True'"},
      {"a trailing blank", "1800000000 ", "not a whole number in decimal digits: '1800000000 '"},
      {"a letter", "18000000O0", "not a whole number in decimal digits: '18000000O0'"},
      {"a plus sign", "+1800000000", "not a whole number in decimal digits: '+1800000000'"},
      {"a minus sign", "-1", "not a whole number in decimal digits: '-1'"},
      {"digits of another script", "\u0661\u0668", "not a whole number in decimal digits: '\u0661\u0668'"},
      {"not UTF-8", "18\xff", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // In a poll: no patch starts.
      PollingRig rig(RigSetup().answers({{{"put_patch_unixtime", c.value}}}));
      rig.run();
      EXPECT_EQ(rig.timeline(), (Lines{kPollRequest, "ERROR patch time from the vandrel is " + c.why}));
    }
    // Ending a patch: nothing is written, the staged file goes, and the server was never stopped.
    PollingRig rig(RigSetup().answers({{{"put_patch_unixtime", "1800000000"},
                                        {"put_file", file_record({}, "a.txt", "A")},
                                        {"put_file_done", c.value}},
                                       {{"put_patch_unixtime", "1700000000"}}}));
    const auto before = rig.paths_outside_server();
    rig.run();
    rig.run();
    EXPECT_EQ(rig.timeline(), (Lines{kPollRequest, fetching("put_patch_unixtime"), kFetchRequest, fetching("put_file"),
                                     kFetchRequest, "ERROR new patch time from the vandrel is " + c.why,
                                     kSecondPollRequest, "sleep 1", polled("put_patch_unixtime"), kSecondPollRequest,
                                     kEndedWhilePolling}));
    EXPECT_EQ(rig.agent().patch_unixtime, "1700000000");
    EXPECT_EQ(read_file(rig.settings_file()), settings_with("1700000000"));
    EXPECT_EQ(rig.server_tree(), (Lines{"tarvex/", "tarvex/settings.py"}));
  }
}

TEST(SyncRunTest, APatchThatDoesNotReachItsEndNeverStopsTheServer) {
  struct Case {
    const char* name;
    std::vector<std::vector<Answer>> answers;
    Lines timeline;
  };
  const Case cases[] = {
      {"the connection is lost while fetching, and the vandrel withdraws the patch",
       {{{"put_patch_unixtime", "1800000000"}, {"put_file", file_record({}, "a.txt", "A")}},
        {{"put_patch_unixtime", "1700000000"}}},
       {kPollRequest, fetching("put_patch_unixtime"), kFetchRequest, fetching("put_file"), kFetchRequest,
        kEndedWhileFetching, kSecondPollRequest, "sleep 1", polled("put_patch_unixtime"), kSecondPollRequest,
        kEndedWhilePolling}},
      {"the patch is still offered: the next run fetches it whole and applies it",
       {{{"put_patch_unixtime", "1800000000"}, {"put_file", file_record({}, "a.txt", "A")}},
        {{"put_patch_unixtime", "1800000000"},
         {"put_file", file_record({}, "a.txt", "A")},
         {"put_file_done", "1800000000"},
         {"put_patch_unixtime", "1800000000"}}},
       joined({{kPollRequest, fetching("put_patch_unixtime"), kFetchRequest, fetching("put_file"), kFetchRequest,
                kEndedWhileFetching, kSecondPollRequest, fetching("put_patch_unixtime"),
                request(1, "get_file_vandrel", "patch"), fetching("put_file"),
                request(1, "get_file_vandrel", "patch")},
               swapped_in(),
               {"sleep 1", polled("put_file_done"), kSecondPollRequest, "sleep 1", polled("put_patch_unixtime"),
                kSecondPollRequest, kEndedWhilePolling}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollingRig rig(RigSetup().answers(c.answers));
    rig.run();
    // Nothing but the settings is in the tree: the staged file of the first run is gone.
    EXPECT_EQ(rig.server_tree(), (Lines{"tarvex/", "tarvex/settings.py"}));
    rig.run();
    EXPECT_EQ(rig.timeline(), c.timeline);
    EXPECT_FALSE(rig.agent().stopped_for_patch);
  }
}

TEST(SyncRunTest, StopForPatchWaitsForTheServerBeforeTheSwap) {
  struct Case {
    const char* name;
    ServerBehaviour server;
    Lines control;
  };
  const Case cases[] = {
      {"was not running", ServerBehaviour().down(), {"control stop", "control status: NOT RUNNING"}},
      {"stops during the first wait",
       ServerBehaviour().slow_to_stop(1),
       {"control stop", "control status: RUNNING", "sleep 10", "control status: NOT RUNNING",
        "control status: NOT RUNNING"}},
      {"stops only after a second stop",
       ServerBehaviour().slow_to_stop(2),
       {"control stop", "control status: RUNNING", "sleep 10", "control status: RUNNING", "control stop",
        "control status: NOT RUNNING"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollingRig rig(
        RigSetup().answers({{{"put_patch_unixtime", "1800000000"}, {"put_file_done", "1800000000"}}}).server(c.server));
    rig.run();
    const Lines expected = joined({{kPollRequest, fetching("put_patch_unixtime"), kFetchRequest}, c.control,
                                   {"control start", "sleep 10", "control status: RUNNING", "sleep 1",
                                    polled("put_file_done"), kPollRequest, kEndedWhilePolling}});
    EXPECT_EQ(rig.timeline(), expected);
  }
}

TEST(SyncRunTest, NewerPatchIsPlacedRecordedAndStartedInThatOrder) {
  const std::string settings = "VANDREL_IP = \"127.0.0.1\"\r\nPATCH_UNIXTIME = 1700000000\r\nDEBUG = False";
  const std::string new_settings = "VANDREL_IP = \"127.0.0.1\"\nPATCH_UNIXTIME = 1800000000\nDEBUG = False";
  PollingRig rig(RigSetup().settings(settings));
  const std::filesystem::path oneshot = rig.program("oneshot");
  rig.set_answers({{
      {"put_patch_unixtime", "1800000000"},
      {"put_file", file_record({"app"}, "existing.conf", "new")},
      {"put_file", file_record({"app", "static/js"}, "main.js", "js")},
      {"put_file", file_record({}, "angent_temp.py", "PYTHON_PATH = " + oneshot.string() + "\n")},
      {"put_file_done", "1800000000"},
      {"put_patch_unixtime", "1800000000"},
  }});
  // A file the patch replaces keeps its mode.
  const std::filesystem::path existing = rig.server() / "app/existing.conf";
  write_file(existing, "old content, longer than the new one");
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  rig.run();

  EXPECT_EQ(rig.timeline(), joined({{kPollRequest, fetching("put_patch_unixtime"), kFetchRequest, fetching("put_file"),
                                     kFetchRequest, fetching("put_file"), kFetchRequest, fetching("put_file"),
                                     kFetchRequest},
                                    swapped_in({"oneshot [$SERVER/angent_temp.py]"}),
                                    {"sleep 1", polled("put_file_done"), kPollRequest, "sleep 1",
                                     polled("put_patch_unixtime"), kPollRequest, kEndedWhilePolling}}));
  // Until the server was stopped, its tree held nothing new but hidden staged files: no file
  // replaced, no folder made.
  ASSERT_TRUE(rig.tree_at_first_stop().has_value());
  Lines visible_at_stop;
  for (const std::string& path : *rig.tree_at_first_stop()) {
    if (path.find(".vandrel-agent-") == std::string::npos) visible_at_stop.push_back(path);
  }
  EXPECT_EQ(visible_at_stop, (Lines{"app/", "app/existing.conf", "tarvex/", "tarvex/settings.py"}));
  EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
  EXPECT_EQ(read_file(rig.settings_file()), new_settings);
  // The settings file was rewritten before the script ran and before the server started.
  EXPECT_EQ(rig.settings_at("oneshot"), new_settings);
  EXPECT_EQ(rig.settings_at("start"), new_settings);
  EXPECT_FALSE(std::filesystem::exists(rig.server() / "angent_temp.py"));

  EXPECT_EQ(read_file(rig.server() / "app/static/js/main.js"), "js");
  EXPECT_EQ(read_file(existing), "new");
  struct stat placed {};
  ASSERT_EQ(::stat((rig.server() / "app/static/js/main.js").c_str(), &placed), 0);
  EXPECT_EQ(placed.st_uid, ::geteuid());
  EXPECT_EQ(placed.st_gid, ::getegid());
  struct stat kept {};
  ASSERT_EQ(::stat(existing.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0640u);
}

TEST(SyncRunTest, APatchKeepsTheOwnerAndGroupOfAFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  PollingRig rig(RigSetup().answers({{{"put_patch_unixtime", "1800000000"},
                                      {"put_file", file_record({}, "existing.conf", "new")},
                                      {"put_file_done", "1800000000"}}}));
  const std::filesystem::path existing = rig.server() / "existing.conf";
  write_file(existing, "old");
  ASSERT_EQ(::chown(existing.c_str(), 4242, 4243), 0);
  rig.run();
  EXPECT_EQ(read_file(existing), "new");
  struct stat kept {};
  ASSERT_EQ(::stat(existing.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_uid, 4242u);
  EXPECT_EQ(kept.st_gid, 4243u);
}

TEST(SyncRunTest, PatchWithoutFilesStillRecordsItsTimeAndStartsTheServer) {
  PollingRig rig(RigSetup().answers({{
      {"put_patch_unixtime", "1800000000"},
      {"put_file_done", "1800000000"},
      {"put_patch_unixtime", "1800000000"},
  }}));
  rig.run();

  EXPECT_EQ(rig.timeline(), joined({{kPollRequest, fetching("put_patch_unixtime"), kFetchRequest}, swapped_in(),
                                    {"sleep 1", polled("put_file_done"), kPollRequest, "sleep 1",
                                     polled("put_patch_unixtime"), kPollRequest, kEndedWhilePolling}}));
  EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
  EXPECT_EQ(read_file(rig.settings_file()), "PATCH_UNIXTIME = 1800000000\n");
}

// An end without a patch time applies nothing: the staged files go, and the server was never
// stopped. The same patch is fetched again at the next poll, as after any attempt that ended
// before its swap.
TEST(SyncRunTest, PatchEndingWithoutPatchTimeAppliesNothing) {
  const std::string settings = "PATCH_UNIXTIME = 1700000000\r\n# kept as it is\r\n";
  PollingRig rig(RigSetup().settings(settings).answers({{
      {"put_patch_unixtime", "1800000000"},
      {"put_file", file_record({}, "f.txt", "first")},
      {"put_file_done", ""},
      {"put_patch_unixtime", "1800000000"},
  }}));
  rig.run();

  EXPECT_EQ(rig.timeline(), (Lines{
                                kPollRequest,
                                fetching("put_patch_unixtime"),
                                kFetchRequest,
                                fetching("put_file"),
                                kFetchRequest,
                                "ERROR patch '1800000000' ended without a patch time: nothing of it was applied",
                                "sleep 1",
                                polled("put_file_done"),
                                kPollRequest,
                                // Still newer: the same patch again.
                                fetching("put_patch_unixtime"),
                                kFetchRequest,
                                kEndedWhileFetching,
                            }));
  EXPECT_EQ(rig.agent().patch_unixtime, "1700000000");
  EXPECT_EQ(read_file(rig.settings_file()), settings);
  EXPECT_EQ(rig.server_tree(), (Lines{"tarvex/", "tarvex/settings.py"}));
}

TEST(SyncRunTest, BrokenAndHostilePatchFilesAreLoggedAndSkipped) {
  // A binary string where a path component belongs: [[bin "a"], "f"].
  const std::string binary_component("\x92\x91\xc4\x01\x61\xa1\x66", 7);
  const std::string header = record_header({}, "stray.txt");
  struct Case {
    const char* name;
    std::string record;
    std::string failure;
  };
  const Case cases[] = {
      {"3 bytes", std::string("\0\0\0", 3), "file record: shorter than its 4-byte header length"},
      {"header length 0", file_record_with_header("", "content", 0), "invalid payload: empty"},
      {"stray bytes after the header", file_record_with_header(header + "x", "content"),
       "invalid payload: 1 byte after the value"},
      {"component ..", file_record({"..", "escaped"}, "f", "out"),
       "path leaves $SERVER: '..'"},
      {"file name climbing out", file_record({"a"}, "../../outside.txt", "out"),
       "path leaves $SERVER: '../../outside.txt'"},
      {"absolute component", file_record({"/tmp"}, "f", "out"), "absolute path '/tmp'"},
      {"absolute file name", file_record({}, "/f", "out"), "absolute path '/f'"},
      {"binary component", file_record_with_header(binary_component, "out"),
       "file record: path component is not text: b'a'"},
      {"symbolic link at the target", file_record({}, "link.txt", "through the link"),
       "not a regular file: $SERVER/link.txt is a symbolic link"},
  };
  std::vector<Answer> answers = {{"put_patch_unixtime", "1800000000"}};
  for (const Case& c : cases) answers.emplace_back("put_file", c.record);
  answers.emplace_back("put_file", file_record({"ok"}, "good.txt", "fine"));
  answers.emplace_back("put_file_done", "1800000000");
  PollingRig rig(RigSetup().answers({answers}));
  std::filesystem::create_symlink("../link-target", rig.server() / "link.txt");
  const auto outside_before = rig.paths_outside_server();
  rig.run();

  Lines expected = {kPollRequest, fetching("put_patch_unixtime")};
  for (const Case& c : cases) {
    expected.insert(expected.end(), {kFetchRequest, "ERROR " + c.failure, fetching("put_file")});
  }
  expected.insert(expected.end(), {kFetchRequest, fetching("put_file"), kFetchRequest});
  const Lines swap = swapped_in();
  expected.insert(expected.end(), swap.begin(), swap.end());
  expected.insert(expected.end(), {"sleep 1", polled("put_file_done"), kPollRequest, kEndedWhilePolling});
  EXPECT_EQ(rig.timeline(), expected);

  EXPECT_EQ(read_file(rig.server() / "ok/good.txt"), "fine");
  // Refused before anything was created.
  EXPECT_FALSE(std::filesystem::exists(rig.server() / "a"));
  EXPECT_FALSE(std::filesystem::exists(rig.server() / "stray.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(rig.server() / "link.txt"));
  // Only the kept patch's journal, for an undo, is new.
  auto outside_after = outside_before;
  outside_after.push_back("tarvex/VandrelAgent/kept_patch");
  std::sort(outside_after.begin(), outside_after.end());
  EXPECT_EQ(rig.paths_outside_server(), outside_after);
}

TEST(SyncRunTest, ControlProgramFailureEndsTheRun) {
  struct Case {
    const char* name;
    bool first_run;
    std::string failing_action;
    std::vector<Answer> answers;
    Lines timeline;
    std::string patch_unixtime_after;
  };
  const std::string model_sync_done[] = {
      "request 0: get_file_vandrel \"migrate_formflow\"",
      "INFO agent send act: get_file_vandrel   ,vandrel return act: put_file_done",
      "request 0: get_file_vandrel \"migrate_policy\"",
  };
  const Case cases[] = {
      {"status in the restart after the model sync",
       true,
       "status",
       {{"put_file_done", ""}, {"put_file_done", ""}},
       {model_sync_done[0], model_sync_done[1], model_sync_done[2], "control status",
        "ERROR $SERVER/tarvex_server status failed: exit status 1"},
       "1700000000"},
      {"stop in the restart after the model sync",
       true,
       "stop",
       {{"put_file_done", ""}, {"put_file_done", ""}},
       {model_sync_done[0], model_sync_done[1], model_sync_done[2], "control status: RUNNING", "control stop",
        "ERROR $SERVER/tarvex_server stop failed: exit status 1"},
       "1700000000"},
      // Nothing was swapped yet: the patch is given up, its files go.
      {"stop before a patch's swap",
       false,
       "stop",
       {{"put_patch_unixtime", "1800000000"}, {"put_file_done", "1800000000"}},
       {kPollRequest, fetching("put_patch_unixtime"), kFetchRequest, "control stop",
        "ERROR $SERVER/tarvex_server stop failed: exit status 1"},
       "1700000000"},
      {"status before a patch's swap",
       false,
       "status",
       {{"put_patch_unixtime", "1800000000"}, {"put_file_done", "1800000000"}},
       {kPollRequest, fetching("put_patch_unixtime"), kFetchRequest, "control stop", "control status",
        "ERROR $SERVER/tarvex_server status failed: exit status 1"},
       "1700000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRig rig(RigSetup().answers({c.answers}).server(ServerBehaviour().failing(c.failing_action)));
    rig.agent().first_run = c.first_run;
    rig.run();
    EXPECT_EQ(rig.timeline(), c.timeline);
    EXPECT_EQ(rig.agent().main_vandrel, link::Value(std::string()));
    // The model sync is still owed when the restart after it failed.
    EXPECT_EQ(rig.agent().first_run, c.first_run);
    EXPECT_EQ(rig.agent().patch_unixtime, c.patch_unixtime_after);
    EXPECT_EQ(read_file(rig.settings_file()), settings_with(c.patch_unixtime_after));
    EXPECT_EQ(rig.server_tree(), (Lines{"tarvex/", "tarvex/settings.py"}));
  }
}

TEST(SyncRunTest, DiskThatFillsDuringAPatchRecordsNothingAndThePatchIsFetchedAgain) {
  if (!PrivateMount::available()) GTEST_SKIP() << "needs root for private mounts";
  const std::string big(256 * 1024, 'b');
  const std::vector<Answer> patch = {
      {"put_patch_unixtime", "1800000000"},
      {"put_file", file_record({"data"}, "small.txt", "fits")},
      {"put_file", file_record({"data"}, "big.bin", big)},
      {"put_file_done", "1800000000"},
      {"put_patch_unixtime", "1800000000"},
  };
  PollingRig rig(RigSetup().answers({patch, patch}));
  std::filesystem::create_directories(rig.server() / "data");
  const PrivateMount disk = PrivateMount::small_disk(rig.server() / "data", 512 * 1024);
  testing::write_file(rig.server() / "data" / "filler", std::string(400 * 1024, 'f'));
  rig.run();

  // The server was never stopped: the disk was full before anything was swapped.
  const Lines first_run = {kPollRequest, fetching("put_patch_unixtime"), kFetchRequest, fetching("put_file"),
                           kFetchRequest, "ERROR cannot write $SERVER/data/big.bin: No space left on device"};
  EXPECT_EQ(rig.timeline(), first_run);
  EXPECT_EQ(rig.agent().patch_unixtime, "1700000000");
  EXPECT_EQ(read_file(rig.settings_file()), settings_with("1700000000"));
  EXPECT_FALSE(std::filesystem::exists(rig.server() / "data" / "big.bin"));  // no cut file
  EXPECT_EQ(rig.server_tree(), (Lines{"data/", "data/filler", "tarvex/", "tarvex/settings.py"}));

  // Once there is room, the next run fetches the whole patch again and completes it.
  std::filesystem::remove(rig.server() / "data" / "filler");
  rig.run();
  const Lines timeline = rig.timeline();
  const Lines second_run(timeline.begin() + static_cast<std::ptrdiff_t>(first_run.size()), timeline.end());
  EXPECT_EQ(second_run, joined({{kSecondPollRequest, fetching("put_patch_unixtime"),
                                 request(1, "get_file_vandrel", "patch"), fetching("put_file"),
                                 request(1, "get_file_vandrel", "patch"), fetching("put_file"),
                                 request(1, "get_file_vandrel", "patch")},
                                swapped_in(),
                                {"sleep 1", polled("put_file_done"), kSecondPollRequest, "sleep 1",
                                 polled("put_patch_unixtime"), kSecondPollRequest, kEndedWhilePolling}}));
  EXPECT_EQ(read_file(rig.server() / "data" / "big.bin"), big);
  EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
  EXPECT_EQ(read_file(rig.settings_file()), settings_with("1800000000"));
}

TEST(SyncRunTest, SettingsRewriteThatFailsLeavesThePatchPendingUntilItSucceeds) {
  if (!PrivateMount::available()) GTEST_SKIP() << "needs root for private mounts";
  const std::vector<Answer> patch = {
      {"put_patch_unixtime", "1800000000"},
      {"put_file", file_record({}, "a.txt", "A")},
      {"put_file_done", "1800000000"},
      {"put_patch_unixtime", "1800000000"},
  };
  PollingRig rig(RigSetup().answers({patch, patch}));
  {
    const PrivateMount frozen = PrivateMount::read_only(rig.settings_file().parent_path());
    rig.run();
  }
  // The new settings file is prepared before the stop: the server was never stopped.
  EXPECT_EQ(rig.timeline(),
            (Lines{kPollRequest, fetching("put_patch_unixtime"), kFetchRequest, fetching("put_file"), kFetchRequest,
                   "ERROR cannot create a new file for $SERVER/tarvex/settings.py: Read-only file system"}));
  EXPECT_EQ(rig.server_tree(), (Lines{"tarvex/", "tarvex/settings.py"}));
  EXPECT_EQ(rig.agent().patch_unixtime, "1700000000");
  EXPECT_EQ(read_file(rig.settings_file()), settings_with("1700000000"));

  // Still newer: the next run applies the patch again, and this time it is recorded.
  rig.run();
  EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
  EXPECT_EQ(read_file(rig.settings_file()), settings_with("1800000000"));
  EXPECT_EQ(rig.timeline().back(), kEndedWhilePolling);
}

TEST(SyncRunTest, ControlCharactersFromTheVandrelReachTheLogEscaped) {
  // ESC starting a colour sequence, a C1 control, a line separator and a tab in reply actions.
  PollingRig rig(RigSetup().answers({{
      {"put\x1b[31mtime", "1700000000"},
      {"a\xc2\x9b" "b\xe2\x80\xa8" "c\td", "1700000000"},
  }}));
  rig.run();
  EXPECT_EQ(rig.timeline(), (Lines{kPollRequest, "sleep 1", polled("put\\x1b[31mtime"), kPollRequest, "sleep 1",
                                   polled("a\\x9bb\\u2028c\\td"), kPollRequest, kEndedWhilePolling}));
}

TEST(SyncRunTest, AFileCutShortIsOneBrokenRecordButAConnectionThatFailsEndsTheRun) {
  const std::string record = file_record({}, "f.bin", std::string(200'000, 'c'));
  const std::string left = std::to_string(record.size() - record.size() / 2);
  struct Case {
    const char* name;
    Answer file;
    Lines after_fetch;
  };
  const Case cases[] = {
      // The stream ends inside the record: that record fails, and the next request finds no reply.
      {"cut short", Answer::cut_short_after_half("put_file", record),
       {"ERROR payload cut short: the stream ended " + left + " bytes before its end", fetching("put_file"),
        kEndedWhileFetching}},
      // The connection is reset inside the record: the run ends at once, with the reset's text.
      {"reset", Answer::reset_after_half("put_file", record),
       {"ERROR connection with 127.0.0.1:$PORT was reset"}},
      // The same when the reset comes inside the frame's header.
      {"reset inside the header", Answer::cut("put_file", record, Answer::Ending::reset, 10),
       {"ERROR connection with 127.0.0.1:$PORT was reset"}},
      // A fatal TLS alert inside the record is a failure of the stream, not of the file.
      {"fatal alert", Answer::cut("put_file", record, Answer::Ending::alert, std::nullopt),
       {"ERROR reading from 127.0.0.1:$PORT failed: bad record type"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollingRig rig(RigSetup().answers({{{"put_patch_unixtime", "1800000000"}, c.file}}));
    rig.run();
    Lines expected = {kPollRequest, fetching("put_patch_unixtime"), kFetchRequest};
    for (std::string line : c.after_fetch) {
      const std::size_t at = line.find("$PORT");
      if (at != std::string::npos) line.replace(at, 5, std::to_string(rig.port()));
      expected.push_back(line);
    }
    EXPECT_EQ(rig.timeline(), expected);
    EXPECT_FALSE(std::filesystem::exists(rig.server() / "f.bin"));
  }
}

// A frame the vandrel sends unasked is read as the reply to the next request: a file record
// that comes while the agent polls is taken for a patch time, refused, and ends the run; it is
// never placed, and the next connection starts in step.
TEST(SyncRunTest, AnUnaskedFrameIsNeverTakenForAFileAndEndsTheRun) {
  PollingRig rig(RigSetup().answers({{Answer("put_patch_unixtime", "1700000000")
                                          .then_unasked("put_file", file_record({}, "unasked.bin", "x"))},
                                     {{"put_patch_unixtime", "1700000000"}}}));
  rig.run();
  rig.run();
  const Lines timeline = rig.timeline();
  ASSERT_GE(timeline.size(), 5u);
  EXPECT_EQ(Lines(timeline.begin(), timeline.begin() + 5),
            (Lines{kPollRequest, "sleep 1", polled("put_patch_unixtime"), kPollRequest, "ERROR patch time from the vandrel is not valid UTF-8"}));
  // The next connection polls in step.
  EXPECT_EQ(Lines(timeline.begin() + 5, timeline.end()), (Lines{kSecondPollRequest, "sleep 1", polled("put_patch_unixtime"),
                   kSecondPollRequest, "ERROR vandrel closed the connection without a reply to get_patch_unixtime"}));
  EXPECT_FALSE(std::filesystem::exists(rig.server() / "unasked.bin"));
  EXPECT_EQ(read_file(rig.settings_file()), "PATCH_UNIXTIME = 1700000000\n");
}

// A log folder that turns read-only (here at the first midnight, when the live file is renamed
// and opened anew): every record from then on is lost and said so on standard error, and the
// patch goes on to its end exactly as it would otherwise. Once the folder takes writes again,
// records reach the live file again.
TEST(SyncRunTest, ALogFolderThatTurnsReadOnlyLosesRecordsAndNothingElse) {
  if (!PrivateMount::available()) GTEST_SKIP() << "needs root for a read-only mount";
  PollingRig rig(RigSetup().answers({{{"put_patch_unixtime", "1700000000"},
                                      {"put_patch_unixtime", "1800000000"},
                                      {"put_file", file_record({}, "f.txt", "new")},
                                      {"put_file_done", "1800000000"}},
                                     {{"put_patch_unixtime", "1800000000"}}}));
  rig.clock().set(testing::local_time(2024, 3, 9, 23, 59, 59));
  const std::filesystem::path live = rig.logs_folder() / "vandrel_agent.log";
  {
    const PrivateMount read_only = PrivateMount::read_only(rig.logs_folder());
    ::testing::internal::CaptureStderr();
    rig.run();
    const std::string reports = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reports.find("vandrel_agent: agent log rotation failed: "), std::string::npos) << reports;
    EXPECT_NE(reports.find("vandrel_agent: record lost, cannot open " + live.string() + ": Read-only file system\n"),
              std::string::npos)
        << reports;
  }
  // Every record of the run came after midnight and is lost; the run itself shows in what the
  // vandrel and the control program saw.
  EXPECT_EQ(rig.log_records(), Lines{});
  EXPECT_EQ(rig.timeline(), (Lines{kPollRequest, "sleep 1", kPollRequest, kFetchRequest, kFetchRequest, "control stop",
                                   "control status: NOT RUNNING", "control start", "sleep 10",
                                   "control status: RUNNING", "sleep 1", kPollRequest}));
  EXPECT_EQ(read_file(rig.server() / "f.txt"), "new");
  EXPECT_EQ(read_file(rig.settings_file()), settings_with("1800000000"));
  EXPECT_FALSE(std::filesystem::exists(rig.patch_journal()));

  rig.run();
  EXPECT_EQ(rig.log_records(),
            (Lines{polled("put_patch_unixtime"), "ERROR vandrel closed the connection without a reply to get_patch_unixtime"}));
}

}  // namespace
}  // namespace vandrel::agent
