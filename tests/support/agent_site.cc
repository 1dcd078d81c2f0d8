/*
 * Builds the scene in which the agent's real binary meets vandrel-sim processes, and rewrites the
 * files that tell them about each other. SetUp() lays everything that does not depend on a port;
 * name_main() and name_vandrels() add the addresses once ports are known. Tests then follow
 * progress through files, with wait_until() polling a condition over them.
 */
#include "support/agent_site.h"

#include <thread>

#include "support/agent_fixture.h"
#include "support/fake_control_program.h"
#include "support/sandbox.h"
#include "support/test_certs.h"
#include "local/installation.h"

namespace vandrel::testing {

// `done` runs at least once, and once more after the last sleep before the deadline is looked at,
// so a late success still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::string file_or_empty(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? read_file(path) : std::string();
}

void AgentSite::SetUp() {
  // GTEST_SKIP returns from here, so a skipped test has none of the files below.
  if (!sandbox_available()) GTEST_SKIP() << "needs root and mount namespaces";
  // The binary expects certificates for its built-in server name.
  const CertificateAuthority authority;
  write_credentials(dir_.path() / "credentials", authority.issue_server("vandrel"));
  lay_agent_tree(tree(), "LOG_LEVEL = INFO\n", "PATCH_UNIXTIME = 100\n");
  // The same authority signs the sims' certificate and fills the agent's trust file; otherwise the
  // agent could not verify them.
  install_trust_file(local::Installation(tree()).trust_file(), authority.certificate_pem());
  // Only the constructor's effect is wanted: the script stays on disk after this object is gone.
  const FakeControlProgram control(server());

  write_file(published() / "migrate_formflow" / "forms" / "order.json", "{\"form\": 1}");
  write_file(published() / "migrate_formflow" / "forms" / "deep" / "x.json", "{}");
  write_file(published() / "migrate_policy" / "policy.json", "[1, 2]");
  write_file(published() / "patch_unixtime", "100\n");
}

std::unique_ptr<SimProcess> AgentSite::start_sim(std::uint16_t port, std::vector<std::string> extra) {
  extra.insert(extra.begin(), {"--main-file", main_file().string()});
  return std::make_unique<SimProcess>(dir_.path(), published(), dir_.path() / "credentials" / "server.crt",
                                      dir_.path() / "credentials" / "server.key", std::move(extra), port);
}

std::unique_ptr<SimProcess> AgentSite::start_main_sim(std::vector<std::string> extra) {
  // Port 0 leaves the choice to the sim, so the files naming it can only be written after it has
  // started.
  auto sim = start_sim(0, std::move(extra));
  name_main(sim->port());
  name_vandrels(sim->port());
  return sim;
}

void AgentSite::name_main(std::uint16_t port) const {
  write_file(main_file(), "127.0.0.1 " + std::to_string(port) + "\n");
}

void AgentSite::name_vandrels(std::uint16_t first, std::uint16_t second) const {
  std::string settings = "VANDREL_IP = \"127.0.0.1\"\nVANDREL_PORT = " + std::to_string(first) + "\n";
  if (second != 0) {
    settings += "SECOND_VANDREL_IP = \"127.0.0.1\"\nSECOND_VANDREL_PORT = " + std::to_string(second) + "\n";
  }
  // Replaces the whole file, so a patch time written there since goes back to 100.
  write_file(settings_file(), settings + "PATCH_UNIXTIME = 100\n");
}

}  // namespace vandrel::testing
