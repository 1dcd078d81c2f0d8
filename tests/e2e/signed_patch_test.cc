// Signed patches from the publisher's desk to the host: vandrel-sign's keys and manifests, and one
// made with plain openssl commands, accepted by the agent's own verification; then the installed
// binary against vandrel-sim applying a signed patch, rejecting a tampered one without stopping
// the server or fetching it again, and applying a newer signed one.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>

#include "agent/patch_manifest.h"
#include "agent/patch_verification.h"
#include "agent/trusted_keys.h"
#include "support/agent_site.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace vandrel::testing {
namespace {

struct Ran {
  int status;
  std::string output;
};

// Runs `command` through the shell (the test's own, trusted text) with its output captured.
Ran run(const std::string& command) {
  Ran ran{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  std::array<char, 4096> buffer{};
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) ran.output.append(buffer.data(), got);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string shell_word(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// What the agent's verification says of `folder` as a vandrel serves it, with the keys in `keys`.
std::optional<agent::Rejection> agent_verdict(const std::filesystem::path& folder, const std::filesystem::path& keys,
                                              const std::string& patch_time) {
  std::map<std::string, agent::StagedContent> staged;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().filename() == agent::kManifestName) continue;
    const std::string content = read_file(entry.path());
    staged[agent::escape_manifest_path(std::filesystem::relative(entry.path(), folder).string())] = {
        content.size(), link::sha256(content)};
  }
  return agent::verify_patch_contents(agent::DeliveredManifest{read_file(folder / agent::kManifestName), false},
                                      agent::read_trusted_keys(keys), patch_time, std::chrono::system_clock::now(),
                                      staged);
}

TEST(SignToolTest, KeysAndManifestsOfTheToolAndOfPlainOpensslAreWhatTheAgentAccepts) {
  TempDir dir;
  const std::filesystem::path keys = dir.path() / "keys";
  const std::filesystem::path patch = dir.path() / "patch";
  std::filesystem::create_directories(keys);
  write_file(patch / "tarvex" / "views.py", "def view(): pass\n");
  write_file(patch / "static" / "a b+c.css", "body {}\n");
  const std::string tool = VANDREL_SIGN_BINARY;

  // keygen: the key private to its owner, the id that of the public key's DER.
  Ran made = run(tool + " keygen " + shell_word(dir.path() / "release"));
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string id = made.output.substr(0, 16);
  struct stat key {};
  ASSERT_EQ(::stat((dir.path() / "release.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(run("openssl pkey -pubin -in " + shell_word(dir.path() / "release.pub") + " -outform DER | sha256sum | cut -c1-16")
                .output,
            id + "\n");
  EXPECT_NE(run(tool + " keygen " + shell_word(dir.path() / "release")).status, 0);  // never overwritten
  std::filesystem::copy_file(dir.path() / "release.pub", keys / "release.pub");

  // sign, verify; the agent's code agrees.
  Ran signed_patch = run(tool + " sign --key " + shell_word(dir.path() / "release.key") +
                         " --patch-time 1800000000 --expires 2099-01-01T00:00:00Z " + shell_word(patch));
  ASSERT_EQ(signed_patch.status, 0) << signed_patch.output;
  const std::string manifest = read_file(patch / agent::kManifestName);
  EXPECT_NE(manifest.find(" 8 static/a%20b%2Bc.css\n"), std::string::npos) << manifest;
  EXPECT_EQ(run(tool + " verify --keys " + shell_word(keys) + " " + shell_word(patch)).status, 0);
  EXPECT_EQ(agent_verdict(patch, keys, "1800000000"), std::nullopt);
  Ran other_time = run(tool + " verify --keys " + shell_word(keys) + " --patch-time 1900000000 " + shell_word(patch));
  EXPECT_EQ(other_time.status, 1);
  EXPECT_NE(other_time.output.find("the manifest is for patch time 1800000000"), std::string::npos) << other_time.output;

  // A second key during a rotation: a host that trusts only it accepts the manifest too.
  ASSERT_EQ(run(tool + " keygen " + shell_word(dir.path() / "next")).status, 0);
  ASSERT_EQ(run(tool + " add-signature --key " + shell_word(dir.path() / "next.key") + " " + shell_word(patch)).status, 0);
  std::filesystem::remove(keys / "release.pub");
  std::filesystem::copy_file(dir.path() / "next.pub", keys / "next.pub");
  EXPECT_EQ(agent_verdict(patch, keys, "1800000000"), std::nullopt);

  // A file changed after signing: the tool says what the host will say.
  write_file(patch / "tarvex" / "views.py", "def view(): evil\n");
  Ran tampered = run(tool + " verify --keys " + shell_word(keys) + " " + shell_word(patch));
  EXPECT_EQ(tampered.status, 1);
  EXPECT_NE(tampered.output.find("tarvex/views.py: SHA-256 differs from the manifest"), std::string::npos)
      << tampered.output;
  ASSERT_TRUE(agent_verdict(patch, keys, "1800000000"));
  EXPECT_EQ(agent_verdict(patch, keys, "1800000000")->reason, "tarvex/views.py: SHA-256 differs from the manifest");

  // The same with plain openssl and coreutils, as the README shows it, on a folder whose names
  // need no escape.
  const std::filesystem::path plain = dir.path() / "plain";
  write_file(plain / "tarvex" / "views.py", "def view(): pass\n");
  write_file(plain / "VERSION", "2\n");
  const std::string script =
      "set -e; cd " + shell_word(dir.path()) + "\n"
      "openssl genpkey -algorithm ed25519 -out offline.key\n"
      "openssl pkey -in offline.key -pubout -out keys/offline.pub\n"
      "id=$(openssl pkey -pubin -in keys/offline.pub -outform DER | sha256sum | cut -c1-16)\n"
      "cd plain\n"
      "{ printf 'vandrel-patch-manifest 1\\npatch-time 1800000000\\n'\n"
      "  find . -type f ! -name .vandrel-patch-manifest | sed 's|^\\./||' | LC_ALL=C sort | while read -r f; do\n"
      "    printf 'file %s %s %s\\n' \"$(sha256sum < \"$f\" | cut -c1-64)\" \"$(stat -c %s \"$f\")\" \"$f\"\n"
      "  done; } > ../body\n"
      "openssl pkeyutl -sign -rawin -inkey ../offline.key -in ../body -out ../body.sig\n"
      "{ cat ../body; printf 'signature ed25519 %s %s\\n' \"$id\" \"$(base64 -w0 ../body.sig)\"; } > .vandrel-patch-manifest\n";
  Ran by_hand = run(script);
  ASSERT_EQ(by_hand.status, 0) << by_hand.output;
  EXPECT_EQ(agent_verdict(plain, keys, "1800000000"), std::nullopt) << read_file(plain / agent::kManifestName);
  EXPECT_EQ(run(tool + " verify --keys " + shell_word(keys) + " " + shell_word(plain)).status, 0);
}

class SignedPatchEndToEndTest : public AgentSite {};

TEST_F(SignedPatchEndToEndTest, ASignedPatchIsAppliedATamperedOneRejectedAndNotFetchedAgainANewerOneApplied) {
  const std::string tool = VANDREL_SIGN_BINARY;
  const std::filesystem::path key = dir_.path() / "publisher";
  ASSERT_EQ(run(tool + " keygen " + shell_word(key)).status, 0);
  const std::filesystem::path keys = tree() / "VandrelAgent" / "trusted_keys";
  std::filesystem::create_directories(keys);
  std::filesystem::copy_file(key.string() + ".pub", keys / "publisher.pub");
  write_file(server() / "app.conf", "v1");

  const auto sim = start_main_sim();
  SandboxedProcess agent(VANDREL_AGENT_BINARY, tree());
  ASSERT_TRUE(wait_until([&] { return polling(); })) << agent_log();
  const std::string first_run_control = control_log();

  const auto publish = [&](const std::string& time, const std::string& content, bool tamper) {
    std::filesystem::remove_all(published() / "patch");
    write_file(published() / "patch" / "app.conf", content);
    const Ran signed_patch = run(tool + " sign --key " + shell_word(key.string() + ".key") + " --patch-time " + time + " " +
                                 shell_word(published() / "patch"));
    ASSERT_EQ(signed_patch.status, 0) << signed_patch.output;
    if (tamper) write_file(published() / "patch" / "app.conf", content.substr(0, content.size() - 1) + "!");
    write_file(published() / "patch_unixtime", time + "\n");
  };

  publish("200", "v2", false);
  ASSERT_TRUE(wait_until([&] { return file_or_empty(server() / "app.conf") == "v2" && control_log() != first_run_control; }))
      << agent_log();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(tree() / "VandrelAgent" / "applied_manifest"); }));
  EXPECT_EQ(read_file(tree() / "VandrelAgent" / "applied_manifest"),
            read_file(published() / "patch" / agent::kManifestName));
  EXPECT_FALSE(std::filesystem::exists(server() / agent::kManifestName));

  ASSERT_TRUE(wait_until([&] { return agent_log().find("rolled back") == std::string::npos &&
                                      control_log().ends_with("start\nstatus\n"); }));
  const std::string applied_control = control_log();
  publish("300", "v3", true);
  const std::string rejected = "ERROR    patch 300 rejected: app.conf: SHA-256 differs from the manifest\n";
  ASSERT_TRUE(wait_until([&] { return agent_log().find(rejected) != std::string::npos; })) << agent_log();
  const std::size_t polls = sim->count("get_patch_unixtime");
  ASSERT_TRUE(wait_until([&] { return sim->count("get_patch_unixtime") >= polls + 5; })) << sim->output();
  EXPECT_EQ(sim->count("get_file_vandrel 'patch' -> put_file app.conf"), 2u) << sim->output();
  // The server was never stopped for it, and nothing of it was placed.
  EXPECT_EQ(control_log(), applied_control);
  EXPECT_EQ(read_file(server() / "app.conf"), "v2");
  EXPECT_NE(read_file(settings_file()).find("PATCH_UNIXTIME = 200\n"), std::string::npos);
  const std::string status = read_file(tree() / "VandrelAgent" / "status.json");
  EXPECT_NE(status.find("\"failed_patch_time\": \"300\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"signed_patches_required\": true"), std::string::npos) << status;
  EXPECT_NE(status.find("\"files\": 1}"), std::string::npos) << status;

  publish("400", "v4", false);
  ASSERT_TRUE(wait_until([&] { return file_or_empty(server() / "app.conf") == "v4"; })) << agent_log();
  EXPECT_NE(read_file(settings_file()).find("PATCH_UNIXTIME = 400\n"), std::string::npos);
}

}  // namespace
}  // namespace vandrel::testing
