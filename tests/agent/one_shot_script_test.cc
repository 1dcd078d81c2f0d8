// The one-shot script a patch may deliver, as a patch completion runs it: between the recorded
// patch time and the start of the server.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "support/file_records.h"
#include "support/sync_rig.h"

namespace vandrel::agent {
namespace {

using testing::Answer;
using testing::file_record;
using testing::RigSetup;
using testing::SyncRig;
using namespace testing::sync_lines;

std::string script_record(std::string_view content) { return file_record({}, "angent_temp.py", content); }

struct Case {
  const char* name;
  // The file record that delivers the script, made with the rig's programs at hand; nothing for a
  // patch without a script.
  std::function<std::optional<std::string>(SyncRig&)> record;
  // What happens between the patch's end and the start of the server.
  Lines script_step;
  // Whether the run goes on to start the server; otherwise script_step ends with its failure.
  bool started = true;
  // Whether the script's path is gone afterwards.
  bool removed = true;
};

void run_patch_with(const Case& c) {
  SCOPED_TRACE(c.name);
  SyncRig rig{RigSetup()};
  rig.agent().first_run = false;
  const std::optional<std::string> record = c.record(rig);
  std::vector<Answer> answers = {{"put_patch_unixtime", "1800000000"}};
  if (record) answers.emplace_back("put_file", *record);
  answers.emplace_back("put_file_done", "1800000000");
  answers.emplace_back("put_patch_unixtime", "1800000000");
  rig.set_answers({answers});
  rig.run();

  Lines expected = {kPollRequest, fetching("put_patch_unixtime"), kFetchRequest};
  if (record) expected.insert(expected.end(), {fetching("put_file"), kFetchRequest});
  // The files are swapped in once the server has stopped; the script step follows.
  expected.insert(expected.end(), {"control stop", "control status: NOT RUNNING"});
  expected.insert(expected.end(), c.script_step.begin(), c.script_step.end());
  if (c.started) {
    expected.insert(expected.end(), {"control start", "sleep 10", "control status: RUNNING", "sleep 1",
                                     polled("put_file_done"), kPollRequest, "sleep 1", polled("put_patch_unixtime"),
                                     kPollRequest, kEndedWhilePolling});
  }
  EXPECT_EQ(rig.timeline(), expected);
  EXPECT_EQ(std::filesystem::exists(rig.server() / "angent_temp.py"), !c.removed);
  // The patch time is recorded before the script step, whatever becomes of it.
  EXPECT_EQ(rig.agent().patch_unixtime, "1800000000");
  EXPECT_EQ(rig.agent().main_vandrel, link::Value(std::string()));
}

TEST(OneShotScriptTest, ScriptIsRunRemovedAndTheServerStarted) {
  const Case cases[] = {
      {"no script", [](SyncRig&) { return std::nullopt; }, {}},
      {"no line holds the key: nothing runs, nothing is logged",
       [](SyncRig& rig) {
         const std::string argv = rig.program("argv").string();
         return script_record("print('patched')\nPYTHON_PATH: " + argv + "\npython_path = " + argv +
                              "\nPYTHON_PATH =" + argv + "\n");
       },
       {}},
      {"the program exits with a failure: nothing is logged",
       [](SyncRig& rig) {
         return script_record("PYTHON_PATH = " + rig.program("failing", [](const auto&) { return 1; }).string() + "\n");
       },
       {"failing [$SERVER/angent_temp.py]"}},
      {"the program does not exist",
       [](SyncRig&) { return script_record("PYTHON_PATH = /nonexistent/python3\n"); },
       {"ERROR execute agent temp file error: cannot start /nonexistent/python3: No such file or directory"}},
      {"no program named",
       [](SyncRig&) { return script_record("PYTHON_PATH = \t \n"); },
       {"ERROR execute agent temp file error: no program named in the PYTHON_PATH value"}},
      {"the script removes itself: the server is started all the same",
       [](SyncRig& rig) {
         const auto remove_script = [](const std::vector<std::string>& arguments) {
           std::filesystem::remove(arguments.back());
           return 0;
         };
         return script_record("PYTHON_PATH = " + rig.program("remover", remove_script).string() + "\n");
       },
       {"remover [$SERVER/angent_temp.py]"}},
      // Not UTF-8 text: an error record, and the script is neither run nor left for a later patch.
      {"a Latin-1 comment before the key: not run, removed, the server started",
       [](SyncRig& rig) { return script_record("# caf\xe9\nPYTHON_PATH = " + rig.program("argv").string() + "\n"); },
       {"ERROR execute agent temp file error: $SERVER/angent_temp.py is not valid UTF-8"}},
      {"Latin-1 in the key's own line: not run either",
       [](SyncRig& rig) { return script_record("PYTHON_PATH = " + rig.program("argv").string() + " \xe9\n"); },
       {"ERROR execute agent temp file error: $SERVER/angent_temp.py is not valid UTF-8"}},
      {"a quotation left open",
       [](SyncRig& rig) { return script_record("PYTHON_PATH = " + rig.program("argv").string() + " 'open\n"); },
       {"ERROR execute agent temp file error: no closing quotation in the PYTHON_PATH value"}},
  };
  for (const Case& c : cases) run_patch_with(c);
}

TEST(OneShotScriptTest, InterpreterValueIsSplitIntoWordsWithoutAShell) {
  const Case cases[] = {
      {"quotes group words and go; nothing else is special",
       [](SyncRig& rig) {
         return script_record("PYTHON_PATH = " + rig.program("argv").string() +
                              " 'single \"double\" inside'  \"double 'single' inside\" $HOME ; >out a\"b c\"d '' x\ty\n");
       },
       {"argv [single \"double\" inside][double 'single' inside][$HOME][;][>out][ab cd][][x][y]"
        "[$SERVER/angent_temp.py]"}},
      {"the script's path is the program's last argument",
       [](SyncRig& rig) { return script_record("PYTHON_PATH = " + rig.program("argv").string() + " -u 'a b'\n"); },
       {"argv [-u][a b][$SERVER/angent_temp.py]"}},
      {"the value starts at character 14 of the first line that holds the key",
       [](SyncRig& rig) {
         // Fourteen characters of two bytes each: a cut by bytes would land in the middle of them.
         return script_record("# first line\n\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"
                              "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4" +
                              rig.program("argv").string() +
                              " PYTHON_PATH = end\nPYTHON_PATH = /nonexistent/python3\nnot UTF-8: \xff\n");
       },
       {"argv [PYTHON_PATH][=][end][$SERVER/angent_temp.py]"}},
      {"a carriage return and line feed is no part of the value",
       [](SyncRig& rig) { return script_record("PYTHON_PATH = " + rig.program("argv").string() + " crlf\r\nx\r\n"); },
       {"argv [crlf][$SERVER/angent_temp.py]"}},
      {"nor is a lone carriage return",
       [](SyncRig& rig) { return script_record("PYTHON_PATH = " + rig.program("argv").string() + " cr\rrest"); },
       {"argv [cr][$SERVER/angent_temp.py]"}},
  };
  for (const Case& c : cases) run_patch_with(c);
}

// The program runs as long as it needs, with the agent's standard streams, and a bare name is
// looked for along the search path; the control program's output is read, within its time limit.
TEST(OneShotScriptTest, TheProgramSharesTheAgentsStreamsHasNoTimeLimitAndIsLookedForAlongThePath) {
  SyncRig rig{RigSetup()};
  rig.agent().first_run = false;
  rig.set_answers({{{"put_patch_unixtime", "1800000000"},
                    {"put_file", script_record("PYTHON_PATH = python3 -u\n")},
                    {"put_file_done", "1800000000"}}});
  rig.run();
  const std::string control = (rig.server() / "tarvex_server").string();
  const std::string script = (rig.server() / "angent_temp.py").string();
  std::vector<std::string> runs;
  for (const local::ProgramRun& run : rig.program_runs()) {
    std::string shown;
    for (const std::string& word : run.argv) shown += "[" + word + "]";
    shown += run.output == local::ChildOutput::share ? " shares output" : " output read";
    shown += run.lookup == local::ProgramLookup::search_path ? ", looked for along PATH" : ", path as given";
    shown += run.limit ? ", limit " + std::to_string(run.limit->count()) + " ms" : ", no limit";
    runs.push_back(shown);
  }
  EXPECT_EQ(runs, (Lines{"[" + control + "][stop] output read, path as given, limit 600000 ms",
                         "[" + control + "][status] output read, path as given, limit 600000 ms",
                         "[python3][-u][" + script + "] shares output, looked for along PATH, no limit",
                         "[" + control + "][start] output read, path as given, limit 600000 ms",
                         "[" + control + "][status] output read, path as given, limit 600000 ms"}));
}

TEST(OneShotScriptTest, ScriptThatCannotBeReadOrRemovedLeavesTheServerStopped) {
  const auto swap = [](const std::vector<std::string>& arguments) {
    std::filesystem::remove(arguments.at(0));
    std::filesystem::create_directory(arguments.at(0));
    return 0;
  };
  const Case cases[] = {
      {"the script replaces itself by a folder",
       [&swap](SyncRig& rig) { return script_record("PYTHON_PATH = " + rig.program("swap", swap).string() + "\n"); },
       {"swap [$SERVER/angent_temp.py]", "ERROR cannot remove $SERVER/angent_temp.py: Is a directory"},
       false,
       false},
  };
  for (const Case& c : cases) run_patch_with(c);
}

// A script the patch did not deliver runs as root only when nobody but root could have put it
// there or changed it: one that another account planted is left where it is, and said.
TEST(OneShotScriptTest, AScriptThePatchDidNotDeliverRunsOnlyWhenRootAloneCouldHaveWrittenIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the planted script to another account";
  struct Planted {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool runs;
    std::string refusal;
  };
  const std::string left = "ERROR execute agent temp file error: $SERVER/angent_temp.py is not run and is left in place: ";
  const Planted cases[] = {
      {"root's own, written by root alone", 0, 0644, true, ""},
      {"another account's", 1000, 0644, false, left + "it belongs to user id 1000, not to the agent's own account, and the patch did not deliver it"},
      {"root's, but others may write it", 0, 0666, false, left + "accounts other than its owner may write it, and the patch did not deliver it"},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRig rig{RigSetup()};
    rig.agent().first_run = false;
    const std::filesystem::path script = rig.server() / "angent_temp.py";
    testing::write_file(script, "PYTHON_PATH = " + rig.program("python").string() + "\n");
    ASSERT_EQ(::chown(script.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(script.c_str(), c.mode), 0);
    rig.set_answers({{{"put_patch_unixtime", "1800000000"},
                      {"put_file", file_record({"app"}, "a.txt", "new")},
                      {"put_file_done", "1800000000"}}});
    rig.run();
    const Lines timeline = rig.timeline();
    const bool ran = std::find(timeline.begin(), timeline.end(), "python [$SERVER/angent_temp.py]") != timeline.end();
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(std::filesystem::exists(script), !c.runs);
    if (!c.runs) {
      EXPECT_NE(std::find(timeline.begin(), timeline.end(), c.refusal), timeline.end());
    }
    // The server is started all the same.
    EXPECT_NE(std::find(timeline.begin(), timeline.end(), "control start"), timeline.end());
  }
  // A folder of that name, which the patch made for a file of its own: left where it is.
  SyncRig rig{RigSetup()};
  rig.agent().first_run = false;
  rig.set_answers({{{"put_patch_unixtime", "1800000000"},
                    {"put_file", file_record({"angent_temp.py"}, "inside", "")},
                    {"put_file_done", "1800000000"}}});
  rig.run();
  const Lines timeline = rig.timeline();
  EXPECT_NE(std::find(timeline.begin(), timeline.end(), left + "it is a folder, and the patch did not deliver it"),
            timeline.end());
  EXPECT_TRUE(std::filesystem::is_directory(rig.server() / "angent_temp.py"));
}

}  // namespace
}  // namespace vandrel::agent
