// The first-run model sync as a sync run performs it: both model sets on the run's connection,
// then the restart, then polling.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The request for the next file of a model set.
std::string set_request(int connection, std::string_view set_name) {
  // For connection 0 and migrate_formflow the timeline line reads: request 0: get_file_vandrel
  // "migrate_formflow". A second run in the same rig shows up as request 1.
  return request(connection, "get_file_vandrel", set_name);
}

// User and group as one value, so that a single EXPECT_EQ checks both through the defaulted
// comparison.
struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

// Uses lstat, so a symbolic link would report its own owner and not its target's. If the call
// fails, the test is marked failed but goes on with uid 0 and gid 0, because an ASSERT cannot be
// used in a function that returns a value.
Owner owner_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}


// Each set is requested again and again until put_file_done arrives; a reply with another action,
// even "any name", is taken as a file. The poll is answered with 1700000000, the time already in
// the rig's default settings, so no patch is fetched and polling goes on. The answers then run
// out, and the closed connection ends the run.
TEST(ModelSyncTest, FirstRunPullsBothSetsThenRestartsBeforeTheFirstPollOnOneConnection) {
  SyncRig rig(RigSetup().answers({{
      {"put_model", file_record({"models", "flows"}, "a.json", "{\"a\": 1}")},
      {"any name", file_record({}, "b.txt", "B")},
      {"put_file_done", "its payload changes nothing"},
      {"put_model", file_record({"models/policies"}, "p.json", "P")},
      {"put_file_done", ""},
      {"put_patch_unixtime", "1700000000"},
  }}));
  rig.run();

  EXPECT_EQ(rig.timeline(), (Lines{
                                set_request(0, "migrate_formflow"),
                                fetching("put_model"),
                                set_request(0, "migrate_formflow"),
                                fetching("any name"),
                                set_request(0, "migrate_formflow"),
                                fetching("put_file_done"),
                                set_request(0, "migrate_policy"),
                                fetching("put_model"),
                                set_request(0, "migrate_policy"),
                                // No progress line for the end of the second set.
                                "control status: RUNNING",
                                "control stop",
                                "control status: NOT RUNNING",
                                "control start",
                                "control status: RUNNING",
                                "request 0: get_patch_unixtime \"\"",
                                "sleep 1",
                                "INFO agent send act: get_patch_unixtime   ,vandrel return act: put_patch_unixtime",
                                "request 0: get_patch_unixtime \"\"",
                                "ERROR vandrel closed the connection without a reply to get_patch_unixtime",
                            }));
  // The model sync's progress lines, gathered to be written together, are all in the log before
  // the restart's control runs and the first sleep.
  EXPECT_EQ(rig.held_records_at(), Lines{});
  // The requests byte for byte: length, action padded with NUL bytes to 20, payload.
  const auto frames = rig.vandrel().frames();
  // Six answers and one last request that gets none: three requests for the first set, two for the
  // second and two polls. Hence frames 0, 3 and 5 below are the first of each kind.
  ASSERT_EQ(frames.size(), 7u);
  // The leading four bytes hold the payload length, most significant byte first: \x10 is 16, the
  // length of migrate_formflow, and 4 + 20 + 16 gives 40. The total is passed explicitly because
  // the text is full of NUL bytes.
  EXPECT_EQ(frames[0].bytes, std::string("\0\0\0\x10get_file_vandrel\0\0\0\0migrate_formflow", 40));
  EXPECT_EQ(frames[3].bytes, std::string("\0\0\0\x0eget_file_vandrel\0\0\0\0migrate_policy", 38));
  EXPECT_EQ(frames[5].bytes, std::string("\0\0\0\0get_patch_unixtime\0\0", 24));

  EXPECT_FALSE(rig.agent().first_run);
  EXPECT_EQ(rig.agent().main_vandrel, link::Value(std::string()));
  EXPECT_EQ(read_file(rig.server() / "models/flows/a.json"), "{\"a\": 1}");
  EXPECT_EQ(read_file(rig.server() / "b.txt"), "B");
  EXPECT_EQ(read_file(rig.server() / "models/policies/p.json"), "P");
}

TEST(ModelSyncTest, ModelFilesGoToWwwDataAndTheFoldersMadeForThemStayTheAgents) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const passwd* account = ::getpwnam("www-data");
  const group* owner_group = ::getgrnam("www-data");
  if (account == nullptr || owner_group == nullptr) GTEST_SKIP() << "this host has no www-data account";
  // The ids are copied out before the agent runs: getpwnam and getgrnam return pointers to storage
  // that a later lookup in the same process may overwrite.
  const Owner www_data{account->pw_uid, owner_group->gr_gid};
  SyncRig rig(RigSetup().answers({{
      {"put_model", file_record({"models", "flows"}, "a.json", "{}")},
      {"put_file_done", ""},
      {"put_model", file_record({"models/policies"}, "p.json", "P")},
      {"put_file_done", ""},
  }}));
  rig.run();
  EXPECT_EQ(owner_of(rig.server() / "models/flows/a.json"), www_data);
  EXPECT_EQ(owner_of(rig.server() / "models/policies/p.json"), www_data);
  // The folder is compared with the effective ids of the test process, under which the agent runs.
  // The extra parentheses keep the comma between the braces from splitting the macro's arguments.
  EXPECT_EQ(owner_of(rig.server() / "models/flows"), (Owner{::geteuid(), ::getegid()}));
}

// The model sync holds more files open than a service may by default, and raises its limit of
// descriptors for that; the programs it starts after it, the control program among them, must
// never inherit the raise, whether the sync ends whole or fails.
TEST(ModelSyncTest, ProgramsStartedAfterAModelSyncSeeTheDescriptorLimitTheAgentWasGiven) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // Without room above the lowered soft limit the agent could not raise it as far, and the test
  // would prove little.
  if (original.rlim_max < 8192) GTEST_SKIP() << "the hard limit of descriptors leaves no room to raise";
  // The test process's own limit comes back however the test ends.
  class Restore {
   public:
    explicit Restore(rlimit limit) : limit_(limit) {}
    // A copy would put the limit back at the end of its own life, possibly while the test still
    // needs the lowered one.
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit_); }

   private:
    rlimit limit_;
  };
  const Restore restore(original);
  rlimit given = original;
  // Only the soft limit is lowered. The hard limit stays as it was, since a process without
  // privileges could not raise it again afterwards.
  given.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
  // Asks the system at each call, so it shows the limit in force at that moment and not the one
  // set above.
  const auto soft_limit = [] {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Answer>> answers;
  };
  // The outer list holds one entry per connection. In the second case the first connection ends
  // after one file, so that run fails in the middle of a set, and the next connection delivers two
  // empty sets.
  const Case cases[] = {
      {"whole", {{{"put_model", file_record({"m"}, "a.json", "A")}, {"put_file_done", ""}, {"put_file_done", ""}}}},
      {"cut off in the first set, whole on the next connection",
       {{{"put_model", file_record({"m"}, "a.json", "A")}},
        {{"put_file_done", ""}, {"put_file_done", ""}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRig rig(RigSetup().answers(c.answers).server(ServerBehaviour().down()));
    rig.run();
    // A run that failed has put the limit back too, before whatever the next pass starts.
    EXPECT_EQ(soft_limit(), 1024u);
    // Still true only after the interrupted case, whose second run completes the sync and reaches
    // the control program.
    if (rig.agent().first_run) rig.run();
    EXPECT_FALSE(rig.agent().first_run);
    // Without this check the loop below would pass on an empty list, and a run that never started
    // the control program would look like a success.
    ASSERT_FALSE(rig.descriptor_limits_at_control_runs().empty());
    for (const std::size_t limit : rig.descriptor_limits_at_control_runs()) EXPECT_EQ(limit, 1024u);
    EXPECT_EQ(soft_limit(), 1024u);
  }
}

// Both model sets are empty here, so what differs between the cases is the restart alone. A server
// found down is started without a stop. A running one is stopped, watched until it is down, then
// started and watched until it is up.
TEST(ModelSyncTest, RestartAfterTheSyncFollowsTheServer) {
  struct Case {
    const char* name;
    ServerBehaviour server;
    Lines control;
  };
  // In the second case one status after the stop still says RUNNING, so the agent sleeps 10 and
  // asks again without a second stop. After the start one status says NOT RUNNING, and there the
  // agent sleeps 10 and does repeat the start.
  const Case cases[] = {
      {"down at the start: started once, unconfirmed",
       ServerBehaviour().down(),
       {"control status: NOT RUNNING", "control start"}},
      {"slow to stop and slow to start",
       ServerBehaviour().slow_to_stop(1).slow_to_start(1),
       {"control status: RUNNING", "control stop", "control status: RUNNING", "sleep 10",
        "control status: NOT RUNNING", "control start", "control status: NOT RUNNING", "sleep 10",
        "control start", "control status: RUNNING"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two empty sets.
    SyncRig rig(RigSetup().answers({{{"put_file_done", ""}, {"put_file_done", ""}}}).server(c.server));
    rig.run();

    // The sync lines before the restart and the poll after it are the same for both cases; only
    // the control lines in between come from the table.
    Lines expected = {set_request(0, "migrate_formflow"), fetching("put_file_done"), set_request(0, "migrate_policy")};
    expected.insert(expected.end(), c.control.begin(), c.control.end());
    // No sleep follows this poll, because both answers were used up by the sets and the connection
    // closes without a reply.
    expected.push_back("request 0: get_patch_unixtime \"\"");
    expected.push_back("ERROR vandrel closed the connection without a reply to get_patch_unixtime");
    EXPECT_EQ(rig.timeline(), expected);
    EXPECT_FALSE(rig.agent().first_run);
  }
}

// The first connection has three answers for four requests, so the loss falls in the second set,
// after the first was complete. The next run nevertheless begins with migrate_formflow again:
// progress within the sync is not carried over to another connection.
TEST(ModelSyncTest, ConnectionLostDuringTheSyncMakesTheNextRunStartOver) {
  SyncRig rig(RigSetup()
                  .answers({
                      {
                          {"put_model", file_record({"flows"}, "f.json", "first delivery")},
                          {"put_file_done", ""},
                          {"put_model", file_record({"policies"}, "p.json", "policy")},
                          // The vandrel goes while the next migrate_policy request waits for its reply.
                      },
                      {
                          {"put_model", file_record({"flows"}, "f.json", "second delivery")},
                          {"put_file_done", ""},
                          {"put_file_done", ""},
                          {"put_patch_unixtime", "1700000000"},
                      },
                  })
                  .server(ServerBehaviour().down()));
  rig.run();

  // There is no control line in this list: a sync that did not finish must not lead to a restart.
  const Lines first_run = {
      set_request(0, "migrate_formflow"),
      fetching("put_model"),
      set_request(0, "migrate_formflow"),
      fetching("put_file_done"),
      set_request(0, "migrate_policy"),
      fetching("put_model"),
      set_request(0, "migrate_policy"),
      "ERROR vandrel closed the connection without a reply to get_file_vandrel",
  };
  EXPECT_EQ(rig.timeline(), first_run);
  // This flag is what makes the next run ask for the sets again, so it may only be cleared once
  // both have arrived.
  EXPECT_TRUE(rig.agent().first_run);
  EXPECT_EQ(rig.agent().main_vandrel, link::Value(std::string()));
  // Files placed before the loss stay.
  EXPECT_EQ(read_file(rig.server() / "flows/f.json"), "first delivery");
  EXPECT_EQ(read_file(rig.server() / "policies/p.json"), "policy");

  // A port given as text serves as well as a whole number.
  rig.run(std::to_string(rig.port()));

  // The timeline grows across runs of one rig, so the expected lines of the second run are
  // appended to those of the first.
  Lines both_runs = first_run;
  const Lines second_run = {
      set_request(1, "migrate_formflow"),
      fetching("put_model"),
      set_request(1, "migrate_formflow"),
      fetching("put_file_done"),
      set_request(1, "migrate_policy"),
      "control status: NOT RUNNING",
      "control start",
      "request 1: get_patch_unixtime \"\"",
      "sleep 1",
      "INFO agent send act: get_patch_unixtime   ,vandrel return act: put_patch_unixtime",
      "request 1: get_patch_unixtime \"\"",
      "ERROR vandrel closed the connection without a reply to get_patch_unixtime",
  };
  both_runs.insert(both_runs.end(), second_run.begin(), second_run.end());
  EXPECT_EQ(rig.timeline(), both_runs);
  EXPECT_FALSE(rig.agent().first_run);
  // The same path was delivered on both connections, and the later content replaces the earlier.
  EXPECT_EQ(read_file(rig.server() / "flows/f.json"), "second delivery");
}

TEST(ModelSyncTest, ModelFilesThatFailAreSkippedWithoutAWord) {
  // A binary string where a path component belongs: [[bin "a"], "f"].
  const std::string binary_component("\x92\x91\xc4\x01\x61\xa1\x66", 7);
  const std::string header = record_header({}, "stray.txt");
  // Each of these eight records must be skipped while the run goes on. The last is well formed and
  // fails only because of what already stands at its target.
  const std::vector<Answer> broken = {
      {"put_model", std::string("\0\0\0", 3)},
      {"put_model", file_record_with_header("", "content", 0)},
      {"put_model", file_record_with_header(header + "x", "content")},
      {"put_model", file_record({"..", "escaped"}, "f", "out")},
      {"put_model", file_record({"a"}, "../../outside.txt", "out")},
      {"put_model", file_record({"/abs"}, "f", "out")},
      {"put_model", file_record_with_header(binary_component, "out")},
      {"put_model", file_record({}, "link.txt", "through the link")},
  };
  // The broken records are sent in both sets, with one good file after them in the first, to show
  // that a failure does not spoil the records that follow it.
  std::vector<Answer> answers = broken;
  answers.push_back({"put_model", file_record({"ok"}, "good.txt", "fine")});
  answers.push_back({"put_file_done", ""});
  answers.insert(answers.end(), broken.begin(), broken.end());
  answers.push_back({"put_file_done", ""});
  SyncRig rig(RigSetup().answers({answers}).server(ServerBehaviour().down()));
  // The link's relative target is resolved from the server directory and so lies just outside it.
  // A write through the link would create or change a path there.
  std::filesystem::create_symlink("../link-target", rig.server() / "link.txt");
  // Taken after the rig is set up and before the run, so that a difference at the end can only
  // come from the run.
  const auto outside_before = rig.paths_outside_server();
  rig.run();

  // The first set logs nine put_model lines, eight broken and one good, and then its end. The
  // second logs eight, and its end leaves no line. Nothing in the log tells a skipped file from a
  // placed one.
  Lines expected_log(broken.size() + 1, fetching("put_model"));
  expected_log.push_back(fetching("put_file_done"));
  expected_log.insert(expected_log.end(), broken.size(), fetching("put_model"));
  expected_log.push_back("ERROR vandrel closed the connection without a reply to get_patch_unixtime");
  EXPECT_EQ(rig.log_records(), expected_log);

  EXPECT_EQ(read_file(rig.server() / "ok/good.txt"), "fine");
  // The record that named this folder also had a file name climbing out of it, and a refused
  // record must not leave its folder behind.
  EXPECT_FALSE(std::filesystem::exists(rig.server() / "a"));
  EXPECT_FALSE(std::filesystem::exists(rig.server() / "stray.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(rig.server() / "link.txt"));
  EXPECT_EQ(rig.paths_outside_server(), outside_before);
  // The files that failed are not asked for again: one request per reply, and the run went on.
  EXPECT_EQ(rig.vandrel().frames().size(), answers.size() + 1);
  EXPECT_FALSE(rig.agent().first_run);
}

TEST(ModelSyncTest, DiskThatFillsEndsTheRunAndTheNextRunFetchesBothSetsAgain) {
  if (!PrivateMount::available()) GTEST_SKIP() << "needs root for private mounts";
  const std::string big(256 * 1024, 'm');
  // Used for both connections. The first run consumes only the first two answers before the disk
  // is full, and the second run takes all four.
  const std::vector<Answer> sets = {
      {"put_model", file_record({"models"}, "small.json", "{}")},
      {"put_model", file_record({"models"}, "big.json", big)},
      {"put_file_done", ""},
      {"put_file_done", ""},
  };
  SyncRig rig(RigSetup().answers({sets, sets}).server(ServerBehaviour().down()));
  // The directory has to exist first, because the small disk is mounted over it.
  std::filesystem::create_directories(rig.server() / "models");
  const PrivateMount disk = PrivateMount::small_disk(rig.server() / "models", 512 * 1024);
  // Of the 512 KiB, 400 are taken, which leaves at most 112: enough for small.json but not for the
  // 256 KiB of big.json.
  testing::write_file(rig.server() / "models" / "filler", std::string(400 * 1024, 'f'));
  rig.run();

  // The record is not skipped as a broken one would be: the run ends, and nothing is restarted.
  const Lines first_run = {set_request(0, "migrate_formflow"), fetching("put_model"), set_request(0, "migrate_formflow"),
                           "ERROR cannot write $SERVER/models/big.json: No space left on device"};
  EXPECT_EQ(rig.timeline(), first_run);
  // The flag stays set, so the next run asks for both sets from the beginning, including
  // small.json, which had already been accepted.
  EXPECT_TRUE(rig.agent().first_run);
  EXPECT_FALSE(std::filesystem::exists(rig.server() / "models" / "big.json"));

  // With the filler gone, the 256 KiB file fits on the same disk.
  std::filesystem::remove(rig.server() / "models" / "filler");
  rig.run();
  const Lines timeline = rig.timeline();
  // Skips the lines already checked for the first run, since the timeline holds both.
  EXPECT_EQ(Lines(timeline.begin() + static_cast<std::ptrdiff_t>(first_run.size()), timeline.end()),
            (Lines{set_request(1, "migrate_formflow"), fetching("put_model"), set_request(1, "migrate_formflow"),
                   fetching("put_model"), set_request(1, "migrate_formflow"), fetching("put_file_done"),
                   set_request(1, "migrate_policy"), "control status: NOT RUNNING", "control start",
                   "request 1: get_patch_unixtime \"\"",
                   "ERROR vandrel closed the connection without a reply to get_patch_unixtime"}));
  EXPECT_FALSE(rig.agent().first_run);
  EXPECT_EQ(read_file(rig.server() / "models" / "big.json"), big);
}

TEST(ModelSyncTest, AFailedRestartAfterPlacedSetsIsTriedAgainWithoutTheSets) {
  // Here the sets arrive whole and the first status call of the control program fails. The second
  // connection offers only a poll reply, so a run that asked for a set again would receive the
  // wrong answer and give a different timeline.
  SyncRig rig(RigSetup()
                  .answers({{{"put_model", file_record({}, "m.json", "M")}, {"put_file_done", ""}, {"put_file_done", ""}},
                            {{"put_patch_unixtime", "1700000000"}}})
                  .server(ServerBehaviour().down().failing_once("status")));
  rig.run();
  rig.run();
  EXPECT_EQ(rig.timeline(),
            (Lines{set_request(0, "migrate_formflow"), fetching("put_model"), set_request(0, "migrate_formflow"),
                   fetching("put_file_done"), set_request(0, "migrate_policy"), "control status",
                   "ERROR $SERVER/tarvex_server status failed: exit status 1",
                   // The next run asks for no set: only the restart was still owed.
                   "control status: NOT RUNNING", "control start", "request 1: get_patch_unixtime \"\"", "sleep 1",
                   "INFO agent send act: get_patch_unixtime   ,vandrel return act: put_patch_unixtime",
                   "request 1: get_patch_unixtime \"\"",
                   "ERROR vandrel closed the connection without a reply to get_patch_unixtime"}));
  EXPECT_FALSE(rig.agent().first_run);
}

}  // namespace
}  // namespace vandrel::agent
