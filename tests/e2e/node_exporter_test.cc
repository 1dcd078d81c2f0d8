// The metrics file as a fleet reads it: the installed binary does a model sync and applies a patch
// with the host's node exporter folder showing a folder of the test's, and Debian's
// prometheus-node-exporter, started on a loopback port with its textfile collector on that folder,
// serves every vandrel_agent_* series with the values the agent's work gives them. promtool reads
// the file clean.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/agent_site.h"
#include "support/sandbox.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";
constexpr char kPromtool[] = "/usr/bin/promtool";

// A port of 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_port() {
  const base::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(address.sin_port);
}

// The body of GET `path` from 127.0.0.1:`port`, or empty text when nothing answers.
std::string http_get(std::uint16_t port, const std::string& path) {
  const base::UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (!connection || ::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(connection.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
  std::string response;
  char buffer[16384];
  for (ssize_t got; (got = ::read(connection.get(), buffer, sizeof buffer)) > 0;) {
    response.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// Every sample of a text exposition: "name{labels}" to its value.
std::map<std::string, double> samples_of(const std::string& exposition) {
  std::map<std::string, double> samples;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

// Debian's node exporter with the textfile collector alone, on `folder`, for as long as it lives.
class NodeExporter {
 public:
  NodeExporter(const std::filesystem::path& folder, std::uint16_t port) : port_(port) {
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    const std::string textfiles = "--collector.textfile.directory=" + folder.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const char* argv[] = {kNodeExporter, "--collector.disable-defaults", "--collector.textfile",
                            textfiles.c_str(), listen.c_str(), nullptr};
      ::execv(kNodeExporter, const_cast<char* const*>(argv));
      ::_exit(127);
    }
  }
  ~NodeExporter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  // The scrape of /metrics, once the exporter answers.
  std::string scrape() const {
    std::string body;
    wait_until([&] { return !(body = http_get(port_, "/metrics")).empty(); }, 10s);
    return body;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_;
};

class NodeExporterTest : public AgentSite {
 protected:
  void SetUp() override {
    for (const char* tool : {kNodeExporter, kPromtool}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    }
    // The agent writes metrics only where a host has a node exporter's folder.
    if (!std::filesystem::is_directory(kHostMetricsFolder)) {
      GTEST_SKIP() << kHostMetricsFolder << " does not exist (prometheus-node-exporter makes it)";
    }
    AgentSite::SetUp();
    std::filesystem::create_directories(metrics_folder());
  }

  std::filesystem::path metrics_folder() const { return dir_.path() / "metrics"; }
  std::filesystem::path metrics_file() const { return metrics_folder() / "vandrel_agent.prom"; }
};

TEST_F(NodeExporterTest, ANodeExporterServesEverySeriesOfAModelSyncAndAPatch) {
  const auto sim = start_main_sim();
  const auto started = std::chrono::system_clock::now();
  SandboxedProcess agent(VANDREL_AGENT_BINARY, tree(), std::nullopt, {}, metrics_folder());
  ASSERT_TRUE(wait_until([&] { return polling(); })) << agent_log() << sim->output();
  write_file(published() / "patch" / "bin" / "tool.sh", "echo patched\n");
  write_file(published() / "patch_unixtime", "200\n");
  // A patch completed is a change of substance: the file says so at once.
  ASSERT_TRUE(wait_until([&] {
    return file_or_empty(metrics_file()).find("\nvandrel_agent_patches_applied_total 1\n") != std::string::npos;
  }))
      << file_or_empty(metrics_file()) << agent_log();

  // promtool finds nothing to say of the file.
  const std::filesystem::path lint = dir_.path() / "promtool.out";
  const std::string command =
      std::string(kPromtool) + " check metrics < '" + metrics_file().string() + "' > '" + lint.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << file_or_empty(lint);
  EXPECT_EQ(file_or_empty(lint), "");

  const NodeExporter exporter(metrics_folder(), free_port());
  const std::string scraped = exporter.scrape();
  const std::map<std::string, double> samples = samples_of(scraped);
  const auto value = [&](const std::string& series) {
    const auto found = samples.find(series);
    EXPECT_NE(found, samples.end()) << series << " is not served:\n" << scraped;
    return found == samples.end() ? -1.0 : found->second;
  };
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double began = std::chrono::duration<double>(started.time_since_epoch()).count();
  const auto recent = [&](double when) { return when >= began - 1 && when <= now + 1; };

  EXPECT_EQ(value("node_textfile_scrape_error"), 0.0);
  EXPECT_TRUE(recent(value("vandrel_agent_start_time_seconds")));
  EXPECT_TRUE(recent(value("vandrel_agent_state_written_timestamp_seconds")));
  EXPECT_EQ(value("vandrel_agent_main_vandrel_held"), 1.0);
  EXPECT_EQ(value("vandrel_agent_patch_time_seconds"), 200.0);
  EXPECT_TRUE(recent(value("vandrel_agent_last_poll_timestamp_seconds")));
  EXPECT_TRUE(recent(value("vandrel_agent_last_patch_timestamp_seconds")));
  EXPECT_TRUE(recent(value("vandrel_agent_last_model_sync_timestamp_seconds")));
  EXPECT_EQ(value("vandrel_agent_server_held_stopped"), 0.0);
  EXPECT_EQ(value("vandrel_agent_patch_phase{phase=\"idle\"}"), 1.0);
  EXPECT_EQ(value("vandrel_agent_patch_phase{phase=\"rolling_back\"}"), 0.0);
  const double downtime = value("vandrel_agent_last_patch_downtime_seconds");
  EXPECT_TRUE(downtime >= 0 && downtime < 60) << downtime;
  EXPECT_EQ(value("vandrel_agent_next_patch_attempt_timestamp_seconds"), 0.0);
  EXPECT_EQ(value("vandrel_agent_last_error_timestamp_seconds"), 0.0);
  // The test's certificate for the vandrel, good for days to come; the info series names the
  // server name built in.
  double expiry = -1;
  double info = -1;
  for (const auto& [series, sample] : samples) {
    if (series.starts_with("vandrel_agent_certificate_expiry_timestamp_seconds{subject=")) expiry = sample;
    if (series.starts_with("vandrel_agent_info{server_name=\"vandrel\",version=")) info = sample;
  }
  EXPECT_GT(expiry, now + 86400) << scraped;
  EXPECT_EQ(info, 1.0) << scraped;
  EXPECT_GE(value("vandrel_agent_sync_runs_total"), 1.0);
  EXPECT_EQ(value("vandrel_agent_patches_applied_total"), 1.0);
  EXPECT_EQ(value("vandrel_agent_failed_records_total"), 0.0);
  EXPECT_EQ(value("vandrel_agent_errors_total"), 0.0);
  EXPECT_EQ(value("vandrel_agent_patches_rejected_total{reason=\"signature\"}"), 0.0);
  EXPECT_EQ(value("vandrel_agent_signed_patches_required"), 0.0);
  EXPECT_EQ(value("vandrel_agent_trusted_keys"), 0.0);
  EXPECT_EQ(value("vandrel_agent_undo_available"), 1.0);
  EXPECT_GT(value("vandrel_agent_undo_kept_bytes"), 0.0);
  EXPECT_EQ(value("vandrel_agent_patches_rolled_back_total{reason=\"operator\"}"), 0.0);
  // Every family of the agent's is served, and nothing else of its: no patch was rolled back, so
  // there is no failed patch time.
  std::set<std::string> families;
  for (const auto& [series, sample] : samples) {
    if (series.starts_with("vandrel_agent_")) families.insert(series.substr(0, series.find('{')));
  }
  const std::set<std::string> expected = {
      "vandrel_agent_info", "vandrel_agent_start_time_seconds", "vandrel_agent_state_written_timestamp_seconds",
      "vandrel_agent_main_vandrel_held", "vandrel_agent_patch_time_seconds",
      "vandrel_agent_last_poll_timestamp_seconds", "vandrel_agent_last_patch_timestamp_seconds",
      "vandrel_agent_last_model_sync_timestamp_seconds", "vandrel_agent_server_held_stopped",
      "vandrel_agent_patch_phase", "vandrel_agent_last_patch_downtime_seconds",
      "vandrel_agent_next_patch_attempt_timestamp_seconds", "vandrel_agent_last_error_timestamp_seconds",
      "vandrel_agent_certificate_expiry_timestamp_seconds", "vandrel_agent_sync_runs_total",
      "vandrel_agent_patches_applied_total", "vandrel_agent_failed_records_total", "vandrel_agent_errors_total",
      "vandrel_agent_patches_rejected_total", "vandrel_agent_signed_patches_required", "vandrel_agent_trusted_keys",
      // The patch is kept, its replaced files held for an undo; no health check ran.
      "vandrel_agent_patches_rolled_back_total", "vandrel_agent_failed_patch_undone_by_operator",
      "vandrel_agent_undo_available", "vandrel_agent_undo_patch_time_seconds", "vandrel_agent_undo_kept_bytes",
      "vandrel_agent_rollback_unhealthy"};
  EXPECT_EQ(families, expected);
}

}  // namespace
}  // namespace vandrel::testing
