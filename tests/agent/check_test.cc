// The installation check over a temporary tree: what it reports of a good installation, each kind
// of broken one, the warnings that still pass, that it leaves the tree as it was, and the online
// exchange with scripted vandrels.

#include "agent/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "local/patch_journal.h"
#include "support/agent_fixture.h"
#include "support/msgpack_bytes.h"
#include "support/private_mounts.h"
#include "support/scripted_vandrels.h"
#include "support/signed_patches.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tree_snapshot.h"

namespace vandrel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using testing::AgentTree;
using testing::Answer;
using testing::DatedCertificate;
using testing::ScriptedVandrel;

// Noon on 15 January 2026, the time every certificate date and day count below is worked out from:
// kNow + 365 * 24h is the "2027-01-15 12:00:00 UTC" of the good report. Moving it means rewriting
// every expected date. Starting at noon keeps the cases of an hour ago and of five hours ahead on
// the same day.
const sys_seconds kNow = sys_days{std::chrono::year{2026} / 1 / 15} + 12h;

// One PEM certificate in which only the validity period varies. The subject is given as O and then
// CN, while the reports print it as "CN=vandrel,O=Example". The result is plain PEM text, so two
// of them joined with + make a trust file of two certificates.
std::string certificate_pem(sys_seconds not_before, sys_seconds not_after) {
  return testing::dated_certificate_pem(
      DatedCertificate{{{"O", "Example"}, {"CN", "vandrel"}}, {"vandrel"}, not_before, not_after});
}

// What one check gave. A warning leaves all_well true and still writes to err, so a test that
// wants an installation with nothing to remark on has to look at both.
struct Outcome {
  bool all_well = false;
  std::string out;
  std::string err;
};

// An installation in a temporary folder that passes the check: config.py at INFO, the logs folder,
// two vandrels, a patch time and a trust file with one certificate good for another year; its
// clock stands at kNow.
class Site {
 public:
  // Each step supplies something the check would otherwise report, and later tests damage one part
  // at a time. The certificate runs for 365 days from kNow, well clear of the expiry warning, so a
  // test that replaces something else sees only its own message.
  Site() : tree_(AgentTree::settings_for(7000, 7001)) {
    tree_.clock().set(kNow);
    install_trust(certificate_pem(kNow - 10 * 24h, kNow + 365 * 24h));
    // The content hardly matters to the check, but the file has to exist and be executable:
    // without the execute permission set on the next line the report would carry a control
    // warning.
    write("server/tarvex_server", "#!/bin/sh\nexit 0\n");
    fs::permissions(at("server/tarvex_server"), fs::perms::owner_all);
  }

  AgentTree& tree() { return tree_; }
  fs::path at(const fs::path& relative) const { return tree_.root() / relative; }
  // `text` with each "@" replaced by the root of the tree.
  std::string rooted(std::string text) const {
    // The search goes on behind the inserted root, not at its start. With the root "/tmp/a@b",
    // "@/x" becomes "/tmp/a@b/x" and the next search begins at position 8, so the "@" inside the
    // root itself is left alone; starting again at the mark would replace it for ever.
    const std::string root = tree_.root().string();
    for (std::size_t mark = text.find('@'); mark != std::string::npos; mark = text.find('@', mark + root.size())) {
      text.replace(mark, 1, root);
    }
    return text;
  }
  void install_trust(const std::string& pem) const { testing::install_trust_file(tree_.installation().trust_file(), pem); }
  void write(const fs::path& relative, std::string_view content) const {
    testing::write_file(at(relative), content);
  }

  // Takes a new environment from the tree on every call, so a test may change files or settings
  // between two checks of the same site. Report and complaints go to separate streams, which lets
  // the tests compare each of them whole.
  Outcome check(bool online = false) {
    std::ostringstream out;
    std::ostringstream err;
    Environment env = tree_.environment();
    // Changes only this call's copy of the environment; while model_owner is empty the tree's own
    // account stands.
    if (model_owner) env.model_owner = *model_owner;
    const bool all_well = check_installation(env, online, out, err);
    return {all_well, out.str(), err.str()};
  }

  // The account model files go to, when not www-data.
  std::optional<std::string> model_owner;

 private:
  AgentTree tree_;
};

TEST(Check, AGoodInstallationIsReportedLineByLineAndPasses) {
  Site site;
  const Outcome outcome = site.check();
  EXPECT_TRUE(outcome.all_well);
  EXPECT_EQ(outcome.out, site.rooted(
                             "config: @/VandrelAgent/config.py: log level INFO\n"
                             "logs: @/VandrelAgent/logs: writable\n"
                             "settings: file @/server/tarvex/settings.py\n"
                             "settings: patch time 1700000000\n"
                             "settings: vandrel 127.0.0.1:7000\n"
                             "settings: second vandrel 127.0.0.1:7001\n"
                             "trust: file @/server/ssl/server.crt: 1 certificate\n"
                             "trust: CN=vandrel,O=Example: names vandrel; expires 2027-01-15 12:00:00 UTC "
                             "(in 365 days)\n"
                             "control: @/server/tarvex_server: executable\n"
                             "server: @/server: writable, 1 GiB free or more\n"
                             "models: given to www-data\n"
                             "patch: none under way\n"
                             "undo: none on offer: no kept patch holds its replaced files\n"
                             "signing: off: no \"*.pub\" in @/VandrelAgent/trusted_keys; patches are applied "
                             "unsigned (a manifest that comes with one is still checked)\n"
                             "health checks: none (no @/VandrelAgent/health_checks): a patch stays when the "
                             "server's status says RUNNING\n"
                             "check: all well\n"));
  EXPECT_EQ(outcome.err, "");
}

// Checks the promise twice, since the paths through a good and a broken installation differ: a
// check that repaired, created or touched something only on failure would pass the first
// comparison and fail the second.
TEST(Check, LeavesTheTreeAsItWasAndMakesNoLogFile) {
  Site site;
  const auto good = testing::tree_snapshot(site.tree().root());
  EXPECT_TRUE(site.check().all_well);
  EXPECT_EQ(testing::tree_snapshot(site.tree().root()), good);

  // The damage is done before the second snapshot is taken, so that only what the check itself
  // changes can make the two differ. Port "x" and the missing config.py are each enough to fail
  // it.
  site.tree().write_settings("VANDREL_IP = \"127.0.0.1\"\nVANDREL_PORT = x\n");
  fs::remove(site.at("VandrelAgent/config.py"));
  const auto broken = testing::tree_snapshot(site.tree().root());
  EXPECT_FALSE(site.check().all_well);
  EXPECT_EQ(testing::tree_snapshot(site.tree().root()), broken);
  // The check has to judge the logs folder and the log without opening a log of its own, which
  // would leave a file behind on a machine that is only being looked at.
  EXPECT_FALSE(fs::exists(site.tree().log_file()));
}

TEST(Check, ListsEveryTrustCertificateInFileOrder) {
  Site site;
  // The second certificate has an empty list of names, and the report then shows its CN as the
  // name. Its date also shows that days are counted, not years: 3650 days are two short of ten
  // years here, because of the leap days of 2028 and 2032, hence 13 January 2036 and not the 15th.
  site.install_trust(certificate_pem(kNow - 24h, kNow + 400 * 24h) +
                     testing::dated_certificate_pem(
                         {{{"CN", "Vandrel Root"}}, {}, kNow - 24h, kNow + 3650 * 24h}));
  const Outcome outcome = site.check();
  EXPECT_TRUE(outcome.all_well) << outcome.err;
  EXPECT_NE(outcome.out.find(site.rooted(
                "trust: file @/server/ssl/server.crt: 2 certificates\n"
                "trust: CN=vandrel,O=Example: names vandrel; expires 2027-02-19 12:00:00 UTC (in 400 days)\n"
                "trust: CN=Vandrel Root: names Vandrel Root; expires 2036-01-13 12:00:00 UTC (in 3650 days)\n")),
            std::string::npos)
      << outcome.out;
}

TEST(Check, ShowsTheLogLevelAsTheAgentReadsIt) {
  struct Case {
    const char* config;
    const char* shown;
  };
  // The level is read by the agent's own rule, not as Python: a commented-out line counts, so the
  // third case shows DEBUG although INFO is set below it. An unknown word such as WARN gives
  // ERROR, while a file with no such line gives WARNING. None of these fails the check.
  const Case cases[] = {
      {"LOG_LEVEL = INFO\n", "INFO"},
      {"LOG_LEVEL = DEBUG\n", "DEBUG"},
      {"# LOG_LEVEL = DEBUG\nLOG_LEVEL = INFO\n", "DEBUG"},  // the first such line counts
      {"LOG_LEVEL = WARN\n", "ERROR (failures only)"},
      {"OTHER = 1\n", "WARNING (no LOG_LEVEL line: failures only)"},
  };
  for (const Case& c : cases) {
    Site site;
    site.write("VandrelAgent/config.py", c.config);
    const Outcome outcome = site.check();
    EXPECT_TRUE(outcome.all_well) << c.config;
    // The newline at the end makes the match cover the rest of the line, so "INFO" followed by a
    // remark would not pass for plain "INFO".
    EXPECT_NE(outcome.out.find(site.rooted("config: @/VandrelAgent/config.py: log level ") + c.shown + "\n"),
              std::string::npos)
        << c.config << outcome.out;
  }
}

// Each broken installation gives exactly one problem line, and the check fails.
TEST(Check, EachBrokenInstallationIsOneProblem) {
  // Made before the table because one case captures it by reference; it outlives the loop that
  // calls that case.
  const std::string good_pem = certificate_pem(kNow - 24h, kNow + 365 * 24h);
  struct Case {
    const char* name;
    std::function<void(Site&)> breakage;
    const char* problem;  // "@" stands for the root of the tree
  };
  // A case may break one thing only. The settings cases therefore keep a ten-digit PATCH_UNIXTIME,
  // and the certificate that is not valid yet still runs to kNow + 365 days: leaving out the first
  // or shortening the second would add a warning to the expected problem. Ages are counted in
  // whole days, so 3 days reads "3 days ago" and one hour "less than a day ago".
  const Case cases[] = {
      {"config.py missing", [](Site& site) { fs::remove(site.at("VandrelAgent/config.py")); },
       "config: cannot open @/VandrelAgent/config.py: No such file or directory; the agent does not start"},
      {"config.py not UTF-8",
       [](Site& site) { site.write("VandrelAgent/config.py", "# caf\xe9\nLOG_LEVEL = INFO\n"); },
       "config: @/VandrelAgent/config.py is not valid UTF-8; the agent does not start"},
      {"logs folder missing", [](Site& site) { fs::remove_all(site.at("VandrelAgent/logs")); },
       "logs: @/VandrelAgent/logs: no such folder; the agent does not start without it"},
      {"logs is a file",
       [](Site& site) {
         // The folder has to go first, as a file cannot be written under the name of an existing
         // folder.
         fs::remove_all(site.at("VandrelAgent/logs"));
         site.write("VandrelAgent/logs", "");
       },
       "logs: @/VandrelAgent/logs: not a folder; the agent does not start without it"},
      {"the log is a folder", [](Site& site) { fs::create_directory(site.at("VandrelAgent/logs/vandrel_agent.log")); },
       "logs: @/VandrelAgent/logs/vandrel_agent.log: not a regular file; the agent does not start"},
      {"the log is a FIFO",
       [](Site& site) { ASSERT_EQ(::mkfifo(site.at("VandrelAgent/logs/vandrel_agent.log").c_str(), 0600), 0); },
       "logs: @/VandrelAgent/logs/vandrel_agent.log: not a regular file; the agent does not start"},
      {"settings.py missing", [](Site& site) { fs::remove(site.tree().settings_file()); },
       "settings: cannot open @/server/tarvex/settings.py: No such file or directory; the agent does not start"},
      {"settings.py not UTF-8 after the patch time",
       [](Site& site) {
         // The bad byte stands below the patch time, which can still be read. The expected outcome
         // is therefore a discovery that fails in every pass, not an agent that does not start, as
         // with a missing settings.py.
         site.tree().write_settings("PATCH_UNIXTIME = 1700000000\nVANDREL_IP = \"\xff\"\nVANDREL_PORT = 7000\n");
       },
       "settings: @/server/tarvex/settings.py is not valid UTF-8; discovery fails in every pass"},
      {"no vandrel address",
       [](Site& site) { site.tree().write_settings("PATCH_UNIXTIME = 1700000000\nVANDREL_PORT = 7000\n"); },
       "settings: no vandrel to ask: VANDREL_IP and SECOND_VANDREL_IP are missing or empty"},
      {"a quoted empty port",
       [](Site& site) {
         // The address is there, but a quoted empty port makes the vandrel count as not
         // configured. With no second vandrel in the file none is left to ask, so the message is
         // the same as for a missing address.
         site.tree().write_settings("PATCH_UNIXTIME = 1700000000\nVANDREL_IP = \"10.0.0.5\"\nVANDREL_PORT = \"\"\n");
       },
       "settings: no vandrel to ask: VANDREL_IP and SECOND_VANDREL_IP are missing or empty"},
      {"first port not a number",
       [](Site& site) {
         // The second vandrel is in order, yet the message says that discovery stops at the first:
         // a port that is not a number costs the agent both vandrels.
         site.tree().write_settings(
             "PATCH_UNIXTIME = 1700000000\nVANDREL_IP = \"10.0.0.5\"\nVANDREL_PORT = abc\n"
             "SECOND_VANDREL_IP = \"10.0.0.6\"\nSECOND_VANDREL_PORT = 7000\n");
       },
       "settings: vandrel 10.0.0.5: port 'abc' is not a decimal whole number; discovery stops there in "
       "every pass"},
      {"second port out of range",
       [](Site& site) {
         // 70000 is a decimal whole number, so it passes the test that 'abc' fails and is turned
         // down by the range, whose upper end is 65535.
         site.tree().write_settings(
             "PATCH_UNIXTIME = 1700000000\nVANDREL_IP = \"10.0.0.5\"\nVANDREL_PORT = 7000\n"
             "SECOND_VANDREL_IP = \"10.0.0.6\"\nSECOND_VANDREL_PORT = 70000\n");
       },
       "settings: second vandrel 10.0.0.6: port '70000' is outside the range 0 to 65535"},
      {"trust file missing", [](Site& site) { fs::remove(site.at("server/ssl/server.crt")); },
       "trust: cannot load trust file @/server/ssl/server.crt: No such file or directory; no vandrel can be "
       "verified"},
      {"trust file empty", [](Site& site) { site.install_trust(""); },
       "trust: cannot load trust file @/server/ssl/server.crt: no certificate in it; no vandrel can be verified"},
      {"trust file garbage", [](Site& site) { site.install_trust("not a certificate\n"); },
       "trust: cannot load trust file @/server/ssl/server.crt: no certificate in it; no vandrel can be verified"},
      {"trust file is a folder",
       [](Site& site) {
         // The file is removed first because a folder cannot be created under the name of an
         // existing file.
         fs::remove(site.at("server/ssl/server.crt"));
         fs::create_directories(site.at("server/ssl/server.crt"));
       },
       "trust: @/server/ssl/server.crt: not a regular file"},
      {"an expired certificate beside a good one",
       [&good_pem](Site& site) {
         // One expired certificate fails the check even though the good one before it would do for
         // verifying a vandrel.
         site.install_trust(good_pem + certificate_pem(kNow - 400 * 24h, kNow - 3 * 24h));
       },
       "trust: CN=vandrel,O=Example: expired 2026-01-12 12:00:00 UTC (3 days ago)"},
      {"expired an hour ago",
       [](Site& site) { site.install_trust(certificate_pem(kNow - 400 * 24h, kNow - 1h)); },
       "trust: CN=vandrel,O=Example: expired 2026-01-15 11:00:00 UTC (less than a day ago)"},
      {"not valid yet",
       [](Site& site) { site.install_trust(certificate_pem(kNow + 2 * 24h, kNow + 365 * 24h)); },
       "trust: CN=vandrel,O=Example: not valid before 2026-01-17 12:00:00 UTC (in 2 days)"},
  };
  // Every case gets a site of its own, so no damage carries over into the next.
  for (const Case& c : cases) {
    Site site;
    c.breakage(site);
    const Outcome outcome = site.check();
    EXPECT_FALSE(outcome.all_well) << c.name;
    // Compares the whole of err, which is what proves "exactly one": a second problem would change
    // the count in the last line, and a stray warning would add a line.
    EXPECT_EQ(outcome.err, site.rooted("check: " + std::string(c.problem) + "\ncheck: 1 problem found\n"))
        << c.name;
    EXPECT_EQ(outcome.out.find("check: all well"), std::string::npos) << c.name;
  }
}

// What works today but needs an operator soon is a warning: the check still passes.
TEST(Check, WarningsStillPass) {
  struct Case {
    const char* name;
    std::function<void(Site&)> change;
    const char* warning;
  };
  const Case cases[] = {
      {"a certificate expiring in 10 days",
       [](Site& site) { site.install_trust(certificate_pem(kNow - 24h, kNow + 10 * 24h)); },
       "trust: CN=vandrel,O=Example: expires 2026-01-25 12:00:00 UTC (in 10 days)"},
      {"one expiring in less than a day",
       [](Site& site) { site.install_trust(certificate_pem(kNow - 24h, kNow + 5h)); },
       "trust: CN=vandrel,O=Example: expires 2026-01-15 17:00:00 UTC (in less than a day)"},
      {"no patch time",
       [](Site& site) { site.tree().write_settings("VANDREL_IP = \"10.0.0.5\"\nVANDREL_PORT = 7000\n"); },
       "settings: no PATCH_UNIXTIME line: every patch a vandrel offers counts as newer"},
      {"a patch time that is not a number",
       [](Site& site) {
         site.tree().write_settings("PATCH_UNIXTIME = 17e8\nVANDREL_IP = \"10.0.0.5\"\nVANDREL_PORT = 7000\n");
       },
       "settings: patch time '17e8' is not a whole number; it is compared with the vandrel's as text"},
      {"a patch time shorter than ten digits",
       [](Site& site) {
         site.tree().write_settings("PATCH_UNIXTIME = 2\nVANDREL_IP = \"10.0.0.5\"\nVANDREL_PORT = 7000\n");
       },
       "settings: patch time '2' is not ten digits long: patch times are compared as text, character by character, "
       "not as numbers, so a ten-digit patch time from a vandrel may count as older and never be applied"},
      {"no control program", [](Site& site) { fs::remove(site.at("server/tarvex_server")); },
       "control: @/server/tarvex_server: no such file; the restart after the model sync and every patch would fail"},
      {"a control program that cannot be run",
       [](Site& site) { fs::permissions(site.at("server/tarvex_server"), fs::perms::owner_read | fs::perms::owner_write); },
       "control: @/server/tarvex_server: not an executable file; the restart after the model sync and every patch "
       "would fail"},
      {"no account for the model files", [](Site& site) { site.model_owner = "vandrel-test-nobody"; },
       "models: no account vandrel-test-nobody: every model file would be placed and then counted as failed"},
      {"a patch that was rolled back and is remembered",
       [](Site& site) { site.write("VandrelAgent/failed_patch", "1800000000\nits start failed: exit status 1\n"); },
       "patch: patch 1800000000 was rolled back (its start failed: exit status 1) and is not fetched again; "
       "remove it from @/VandrelAgent/failed_patch (or the file) to have it tried again"},
      {"a patch journal the agent cannot read",
       [](Site& site) { site.write("VandrelAgent/patch_state", "no journal\n"); },
       "patch: patch journal @/VandrelAgent/patch_state is not one the agent writes (no heading); the agent "
       "reports it and takes it for no patch under way"},
  };
  for (const Case& c : cases) {
    Site site;
    c.change(site);
    const Outcome outcome = site.check();
    EXPECT_TRUE(outcome.all_well) << c.name;
    EXPECT_EQ(outcome.err, site.rooted("check: warning: " + std::string(c.warning) + "\n")) << c.name;
    EXPECT_NE(outcome.out.find("\ncheck: all well (with warnings)\n"), std::string::npos) << c.name;
  }
  // 30 days and more is no warning.
  Site site;
  site.install_trust(certificate_pem(kNow - 24h, kNow + 30 * 24h));
  EXPECT_EQ(site.check().err, "");
}

// A server folder on a small disk or a read-only file system: the check still passes, with a
// warning (a patch needs room for all of its files at once, beside the files they replace).
TEST(Check, AServerFolderShortOfRoomOrReadOnlyIsAWarning) {
  // Without the right to mount, both parts are skipped, not failed, so a run as an ordinary user
  // says nothing about these two warnings.
  if (!testing::PrivateMount::available()) GTEST_SKIP() << "needs root for private mounts";
  {
    Site site;
    const fs::path kept = site.at("kept");
    // A mount hides what was in the folder. The server files are therefore copied aside, outside
    // the folder, and copied back onto the small disk; otherwise the missing settings and trust
    // file would be reported as problems and the check would fail.
    fs::copy(site.at("server"), kept, fs::copy_options::recursive);
    const testing::PrivateMount disk = testing::PrivateMount::small_disk(site.at("server"), 16 * 1024 * 1024);
    fs::copy(kept, site.at("server"), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const Outcome outcome = site.check();
    EXPECT_TRUE(outcome.all_well) << outcome.err;
    // How much of the 16 MiB is left depends on the file system and the files copied in, so only
    // the first digit is fixed; 15 MiB free, for example, matches.
    EXPECT_TRUE(outcome.err.starts_with(site.rooted("check: warning: server: @/server: 1"))) << outcome.err;
    EXPECT_NE(outcome.err.find(" MiB free, less than 1 GiB; a patch is staged beside the files it replaces and "
                               "needs room for all of its files at once\n"),
              std::string::npos)
        << outcome.err;
  }
  {
    Site site;
    // The files stay visible through a read-only mount, so nothing has to be copied here. The
    // exact comparison below also shows that this one warning stands alone, with none about free
    // room beside it.
    const testing::PrivateMount read_only = testing::PrivateMount::read_only(site.at("server"));
    const Outcome outcome = site.check();
    EXPECT_TRUE(outcome.all_well) << outcome.err;
    EXPECT_EQ(outcome.err,
              site.rooted("check: warning: server: @/server: on a read-only file system; no file can be delivered\n"));
  }
}

// A patch under way is what the agent finishes by itself: reported, no warning.
TEST(Check, APatchUnderWayIsReportedWithHowFarItCame) {
  struct Case {
    local::PatchPhase phase;
    const char* line;
  };
  const Case cases[] = {
      {local::PatchPhase::staging,
       "patch: patch 1800000000 under way: staging (the server has not been stopped for it)\n"},
      {local::PatchPhase::rolling_back,
       "patch: patch 1800000000 under way: rolling back; the agent finishes it before anything else\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(local::phase_name(c.phase));
    Site site;
    local::PatchJournal journal;
    journal.phase = c.phase;
    journal.patch_time = "1800000000";
    journal.previous_patch_time = "1700000000";
    local::PatchJournalFile(site.tree().installation().patch_journal()).write(journal);
    const Outcome outcome = site.check();
    EXPECT_TRUE(outcome.all_well);
    EXPECT_EQ(outcome.err, "");
    EXPECT_NE(outcome.out.find(c.line), std::string::npos) << outcome.out;
  }
}

TEST(Check, ValuesFromTheSettingsCannotSplitALine) {
  Site site;
  // An escape sequence in the address and a bell character in the patch time. A hex escape in a
  // C++ literal swallows every hex digit after it, so the character behind "\x1b" and "\x07" must
  // not be one; here "[" and a backslash end them.
  site.tree().write_settings("VANDREL_IP = \"10.0\x1b[2J.0.5\"\nVANDREL_PORT = 7000\nPATCH_UNIXTIME = 1\x07\n");
  const Outcome outcome = site.check();
  EXPECT_EQ(outcome.out.find('\x1b'), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find('\x07'), std::string::npos) << outcome.out;
  // The double backslash stands for one: the report has to show the escape byte as the four
  // visible characters \x1b, so that an operator sees it and the terminal does not obey it.
  EXPECT_NE(outcome.out.find("settings: vandrel 10.0\\x1b[2J.0.5:7000\n"), std::string::npos) << outcome.out;
}

// ---- online: one exchange with each configured vandrel ----

// MessagePack of a map of texts and whole numbers, in the order given.
std::string record_payload(const std::vector<std::pair<std::string, std::string>>& texts,
                           const std::vector<std::pair<std::string, std::uint16_t>>& numbers = {}) {
  // A MessagePack map begins with its number of pairs, so both lists are counted before anything
  // is written: one text and one number give a map of 2. This short form of map holds at most 15
  // pairs.
  std::string payload = testing::msgpack_bytes::fixmap(static_cast<int>(texts.size() + numbers.size()));
  for (const auto& [key, value] : texts) payload += testing::msgpack_bytes::str(key) + testing::msgpack_bytes::str(value);
  // Numbers always take the two-byte form, whatever their size, and follow all the texts; 7000 is
  // written as the bytes cd 1b 58.
  for (const auto& [key, value] : numbers) payload += testing::msgpack_bytes::str(key) + testing::msgpack_bytes::uint16(value);
  return payload;
}

// An installation whose vandrels are scripted ones.
class OnlineCheck : public ::testing::Test {
 protected:
  // Adds a vandrel to the site's tree, which keeps it; the tests hold the reference to read its
  // port and the frames it received. An empty script makes a vandrel that closes without a reply.
  ScriptedVandrel& vandrel(std::vector<std::vector<Answer>> answers) {
    return site_.tree().vandrels().add().answers(std::move(answers));
  }
  // The settings are written only here because the vandrels' ports are known only once they have
  // been added. Each call replaces the previous settings, so one test can point the same site at a
  // different pair every time.
  Outcome check(std::uint16_t first, std::uint16_t second) {
    site_.tree().write_settings(AgentTree::settings_for(first, second));
    return site_.check(true);
  }
  // The lines of the online part.
  static std::vector<std::string> online_lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Keeps only lines that begin with the prefix. "online: " picks the report lines from out
      // and "check: online: " the problems from err, leaving out the closing "check: 1 problem
      // found".
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  Site site_;
};

constexpr char kRequest[] = "get_main_vandrel";

TEST_F(OnlineCheck, AsksEachVandrelOnceAndShowsWhatItNames) {
  // One vandrel that names a main vandrel is enough: the second answers with an empty payload, is
  // reported as naming none, and the check still passes.
  auto& first = vandrel({{Answer("put_main_vandrel", record_payload({{"IP", "127.0.0.1"}}, {{"PORT", 7000}}))}});
  auto& second = vandrel({{Answer("put_main_vandrel", "")}});
  const Outcome outcome = check(first.port(), second.port());

  EXPECT_TRUE(outcome.all_well) << outcome.err;
  const std::string one = "127.0.0.1:" + std::to_string(first.port());
  const std::string two = "127.0.0.1:" + std::to_string(second.port());
  EXPECT_EQ(online_lines(outcome.out, "online: "),
            (std::vector<std::string>{"online: expected server name vandrel.test",
                                      "online: vandrel " + one + ": main vandrel {'IP': '127.0.0.1', 'PORT': 7000}",
                                      "online: second vandrel " + two + ": names no main vandrel"}));
  for (const ScriptedVandrel* asked : {&first, &second}) {
    const auto& frames = asked->frames();
    // Stops the test on failure, because frames[0] is read next. One frame with an empty payload
    // means that the check asks its one question and sends nothing else.
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].action(), kRequest);
    EXPECT_EQ(frames[0].payload(), "");
  }
  // Each link was closed before the next was opened.
  EXPECT_EQ(site_.tree().vandrels().events(),
            (std::vector<std::string>{"open " + one, "close " + one, "open " + two, "close " + two}));
}

TEST_F(OnlineCheck, AFailingVandrelIsAProblemAndTheOtherIsStillAsked) {
  auto& answering = vandrel({});
  // Answers every time, since each of the four cases below asks this vandrel once more. Its PORT
  // is a text, so the report shows '7000' in quotes, where the number in the test above appears
  // without them; both forms are accepted.
  answering.always(Answer("put_main_vandrel", record_payload({{"IP", "10.0.0.5"}, {"PORT", "7000"}})));
  auto& other_name = vandrel({});
  other_name.refuse("TLS handshake with 127.0.0.1:" + std::to_string(other_name.port()) +
                    " failed: certificate verify failed (hostname mismatch: the certificate is not valid for the "
                    "expected name 'vandrel.test')");
  auto& silent = vandrel({});
  auto& no_port = vandrel({{Answer("put_main_vandrel", record_payload({{"IP", "10.0.0.5"}}))}});
  // No vandrel is at this port: nothing listens there.
  const std::uint16_t refusing = 6999;
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string problem;
  };
  const Case cases[] = {
      {"unreachable", refusing, "refused"},
      {"an opening that fails", other_name.port(),
       "(hostname mismatch: the certificate is not valid for the expected name 'vandrel.test')"},
      {"closes without a reply", silent.port(), ": closed the connection without a reply"},
      {"a main record without PORT", no_port.port(),
       ": the main record lacks an IP text or a PORT; every sync run would fail"},
  };
  // The failing vandrel is always the first of the two, so an answer from the second proves that
  // the check went on after the failure.
  for (const Case& c : cases) {
    const Outcome outcome = check(c.port, answering.port());
    EXPECT_FALSE(outcome.all_well) << c.name;
    const std::vector<std::string> problems = online_lines(outcome.err, "check: online: ");
    ASSERT_EQ(problems.size(), 1U) << c.name << outcome.err;
    // The address ties the problem to the failing vandrel; the case's own text is only searched
    // for, because the wording around it carries the port or comes from the connection.
    const std::string prefix = "check: online: vandrel 127.0.0.1:" + std::to_string(c.port) + ": ";
    EXPECT_EQ(problems[0].rfind(prefix, 0), 0U) << c.name << ": " << problems[0];
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.name << ": " << problems[0];
    EXPECT_NE(outcome.out.find("online: second vandrel 127.0.0.1:" + std::to_string(answering.port()) +
                               ": main vandrel {'IP': '10.0.0.5', 'PORT': '7000'}\n"),
              std::string::npos)
        << c.name << outcome.out;
  }
}

TEST_F(OnlineCheck, NoVandrelNamingAMainVandrelIsAProblem) {
  // Both vandrels answer properly, so neither is a problem by itself. The only complaint is the
  // one about the pair, which can be made only after the last has been asked.
  auto& first = vandrel({{Answer("put_main_vandrel", "")}});
  auto& second = vandrel({{Answer("put_main_vandrel", "")}});
  const Outcome outcome = check(first.port(), second.port());
  EXPECT_FALSE(outcome.all_well);
  EXPECT_EQ(online_lines(outcome.err, "check: online: "),
            std::vector<std::string>{
                "check: online: no vandrel names a main vandrel: the agent finds none and does not sync"});
}

TEST(Check, TheTrustedKeysAreListedAndAnUnusableOneIsAProblemThatStillCounts) {
  Site site;
  const link::Ed25519SigningKey key = link::Ed25519SigningKey::generate();
  const fs::path keys = site.tree().installation().trusted_keys_folder();
  testing::trust_key(keys, "a.pub", key.public_key());
  std::ofstream(keys / "b.pub") << key.private_pem();
  const Outcome outcome = site.check();
  EXPECT_FALSE(outcome.all_well);
  EXPECT_NE(outcome.out.find("signing: a.pub: Ed25519 key " + key.public_key().id() + "\n"), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("signing: on: only patches signed by one of the 1 keys above are applied\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.err.find("check: signing: b.pub: not a usable key (a private key, not a public key (a private key "
                             "does not belong on a host)); it still counts, so every patch must be signed\n"),
            std::string::npos)
      << outcome.err;

  fs::remove(keys / "a.pub");
  EXPECT_NE(site.check().err.find("check: signing: on, but no key is usable: every patch is rejected\n"), std::string::npos);
}

}  // namespace
}  // namespace vandrel::agent
