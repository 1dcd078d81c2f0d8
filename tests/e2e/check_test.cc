// The installed binary's operator commands, run in a sandbox where /opt/tarvex is a test's own
// tree: "--version", "--check" (with and without "--online") and a bad command line. None of them
// may change anything in the tree.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <msgpack.hpp>
#include <regex>
#include <string>
#include <vector>

#include "link/frame.h"
#include "support/agent_fixture.h"
#include "support/sandbox.h"
#include "support/sandboxed_command.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/test_vandrel.h"
#include "support/tree_snapshot.h"

namespace vandrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a complete, healthy installation in a temporary folder and runs the real binary on it in
// a sandbox, judging it by exit status and its two output streams. Each test first bends the tree
// to its case, then calls the shared run helper, which compares the tree before and after. Changes
// to the tree therefore belong before a run, never during one. Status 0 stands for success, 1 for
// problems found and 2 for a bad command line.
class CheckCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from here, and the framework then leaves out the test body, so no test runs
    // without its tree.
    if (!sandbox_available()) GTEST_SKIP() << "needs root and mount namespaces";
    lay_agent_tree(tree(), "LOG_LEVEL = INFO\n",
                   "VANDREL_IP = \"127.0.0.1\"\nVANDREL_PORT = 7000\nPATCH_UNIXTIME = 1700000000\n");
    // Certificate dates hold whole seconds, so the fraction is dropped. Starting a day back makes
    // the certificate valid already, and 400 days ahead keeps its expiry far off.
    const auto today = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    install_trust_file(local::Installation(tree()).trust_file(),
                       dated_certificate_pem({{{"CN", "vandrel"}}, {"vandrel"}, today - 24h, today + 400 * 24h}));
    write_file(tree() / "server" / "tarvex_server", "#!/bin/sh\nexit 0\n");
    // A newly written file has no execute bit, and the check reports on whether this program is
    // executable.
    fs::permissions(tree() / "server" / "tarvex_server", fs::perms::owner_all);
  }

  fs::path tree() const { return dir_.path() / "tarvex"; }
  fs::path log_file() const { return tree() / "VandrelAgent" / "logs" / "vandrel_agent.log"; }

  // Runs the binary with `arguments` and fails the test when the tree changed meanwhile.
  CommandResult run(const std::vector<std::string>& arguments) {
    // Taken right before the command, so a test's own edits to the tree count as the starting
    // state and not as a change.
    const auto before = tree_snapshot(tree());
    CommandResult result = run_sandboxed_command(VANDREL_AGENT_BINARY, tree(), arguments);
    EXPECT_EQ(tree_snapshot(tree()), before) << "the tree changed";
    // The logs folder is writable in a good installation, yet these commands must speak on the
    // standard streams alone and not open the agent's log.
    EXPECT_FALSE(fs::exists(log_file()));
    return result;
  }

  TempDir dir_;
};

TEST_F(CheckCommandTest, VersionIsOneLineWithTheExpectedServerName) {
  const CommandResult result = run({"--version"});
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 0);
  // The whole output has to match, final line feed included, so a second line or a missing line
  // end fails. "vandrel_agent 1.2.3 (server name vandrel)" and a line feed would pass.
  EXPECT_TRUE(std::regex_match(result.standard_output,
                               std::regex(R"(vandrel_agent [0-9]+\.[0-9]+\.[0-9]+ \(server name [^ ()]+\)\n)")))
      << result.standard_output;
  EXPECT_EQ(result.standard_error, "");
}

TEST_F(CheckCommandTest, AGoodInstallationPassesWithEveryFindingOnStandardOutput) {
  const CommandResult result = run({"--check"});
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "");
  const std::string& out = result.standard_output;
  // Paths read /opt/tarvex because that is where the sandbox shows the test's tree. Each text is
  // searched for on its own, so their order is free, and the expiry line stops before the date,
  // which moves with the clock.
  for (const char* line : {
           "config: /opt/tarvex/VandrelAgent/config.py: log level INFO\n",
           "logs: /opt/tarvex/VandrelAgent/logs: writable\n",
           "settings: file /opt/tarvex/server/tarvex/settings.py\n",
           "settings: patch time 1700000000\n",
           "settings: vandrel 127.0.0.1:7000\n",
           "settings: second vandrel none\n",
           "trust: file /opt/tarvex/server/ssl/server.crt: 1 certificate\n",
           "trust: CN=vandrel: names vandrel; expires ",
           "control: /opt/tarvex/server/tarvex_server: executable\n",
           "server: /opt/tarvex/server: writable, 1 GiB free or more\n",
           "models: given to www-data\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
  // The leading line feed makes the verdict a line of its own, and nothing may follow it.
  EXPECT_TRUE(out.ends_with("\ncheck: all well\n")) << out;
}

TEST_F(CheckCommandTest, ABrokenInstallationFailsWithItsProblemsOnStandardError) {
  // Three separate faults, one each in config, logs and settings, which must add up to the "3
  // problems found" below. One run has to report them all and not stop at the first.
  fs::remove(tree() / "VandrelAgent" / "config.py");
  fs::remove_all(tree() / "VandrelAgent" / "logs");
  write_file(tree() / "server" / "tarvex" / "settings.py", "PATCH_UNIXTIME = 1700000000\n");
  const CommandResult result = run({"--check"});
  EXPECT_TRUE(result.status.exited);
  EXPECT_EQ(result.status.code, 1);
  // Compared whole, so the order of the problems and the absence of any other line on this stream
  // are checked too.
  EXPECT_EQ(result.standard_error,
            "check: config: cannot open /opt/tarvex/VandrelAgent/config.py: No such file or directory; the "
            "agent does not start\n"
            "check: logs: /opt/tarvex/VandrelAgent/logs: no such folder; the agent does not start without it\n"
            "check: settings: no vandrel to ask: VANDREL_IP and SECOND_VANDREL_IP are missing or empty\n"
            "check: 3 problems found\n");
  EXPECT_EQ(result.standard_output.find("check: all well"), std::string::npos);
  // A check reports the absent folder and must not create it.
  EXPECT_FALSE(fs::exists(tree() / "VandrelAgent" / "logs"));
}

TEST_F(CheckCommandTest, OnlineAsksTheVandrelWithTheBuiltInServerName) {
  // The name the binary was built with, from its own version line.
  std::smatch match;
  // Kept in a named string because the match holds iterators into it, which are read again when
  // the name is taken out.
  const std::string version = run({"--version"}).standard_output;
  ASSERT_TRUE(std::regex_search(version, match, std::regex(R"(\(server name ([^ ()]+)\))"))) << version;
  const std::string server_name = match[1];

  const CertificateAuthority authority;
  // Replaces the fixture's certificate with the authority's, so that the certificate issued below
  // for the built-in name chains to something the binary trusts.
  install_trust_file(local::Installation(tree()).trust_file(), authority.certificate_pem());
  msgpack::sbuffer record;
  msgpack::packer<msgpack::sbuffer> pack(record);
  // The 7000 here is only data in the reply, printed back by the check. The connection itself goes
  // to the port the test vandrel listens on.
  pack.pack_map(2).pack("IP").pack("127.0.0.1").pack("PORT").pack(7000);
  const TestVandrel vandrel(VandrelOptions{authority.issue_server(server_name),
                                           reply_in_turn({{Reply{"put_main_vandrel",
                                                                 std::string(record.data(), record.size())}}}),
                                           std::nullopt});
  // Written after the vandrel is up, since its port is known only then, and before the run that
  // reads it.
  write_file(tree() / "server" / "tarvex" / "settings.py",
             "VANDREL_IP = \"127.0.0.1\"\nVANDREL_PORT = " + std::to_string(vandrel.port()) +
                 "\nPATCH_UNIXTIME = 1700000000\n");

  const CommandResult result = run({"--check", "--online"});
  EXPECT_EQ(result.status.code, 0) << result.standard_error;
  EXPECT_NE(result.standard_output.find("online: expected server name " + server_name + "\n" +
                                        "online: vandrel 127.0.0.1:" + std::to_string(vandrel.port()) +
                                        ": main vandrel {'IP': '127.0.0.1', 'PORT': 7000}\n"),
            std::string::npos)
      << result.standard_output;
  // The frames are read once the vandrel is idle, so the count of one is not taken in the middle
  // of an exchange.
  ASSERT_TRUE(vandrel.wait_until_idle());
  const auto frames = vandrel.frames();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].action(), "get_main_vandrel");
}

TEST_F(CheckCommandTest, AnyOtherCommandLineIsAUsageErrorWithStatusTwo) {
  // Known options fail as well when misused: "--online" without "--check", a stray word after it,
  // or two commands at once.
  const std::vector<std::vector<std::string>> command_lines = {
      {"--bogus"}, {"--online"}, {"--check", "extra"}, {"--version", "--check"}, {"-t"}};
  for (const auto& arguments : command_lines) {
    SCOPED_TRACE(arguments.front());
    const CommandResult result = run(arguments);
    EXPECT_TRUE(result.status.exited);
    EXPECT_EQ(result.status.code, 2);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_TRUE(result.standard_error.starts_with("usage: vandrel_agent ")) << result.standard_error;
    EXPECT_NE(result.standard_error.find("--check [--online]"), std::string::npos) << result.standard_error;
  }
}

}  // namespace
}  // namespace vandrel::testing
