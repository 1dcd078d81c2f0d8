// Years of service in a few minutes: service passes one after another, each of which connects,
// exchanges and then loses its connection (at the handshake, inside a header, inside a payload,
// inside a file). Nothing may pile up: the open descriptors after the last pass are those after
// the thirtieth, and so is the resident memory where it can be told (not under a sanitizer or
// valgrind, whose own bookkeeping grows; and with glibc's per-thread cache off, see
// allocator_cache_off). The sanitizer build adds LeakSanitizer at the end.
//
// VANDREL_ENDURANCE_PASSES sets the number of passes (100 by default); scripts/endurance runs a
// thousand, on the sanitizer build and under valgrind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "agent/vandrel_agent.h"
#include "base/unique_fd.h"
#include "link/frame.h"
#include "support/agent_fixture.h"
#include "support/fake_control_program.h"
#include "support/file_records.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/test_vandrel.h"

namespace vandrel::agent {
namespace {

using testing::VandrelPeer;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Bytes the allocator has handed out and not had back.
std::size_t heap_in_use() { return ::mallinfo2().uordblks; }

std::size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// Whether the allocator is one whose memory says nothing about the program's own.
bool memory_is_instrumented() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("vgpreload") != std::string::npos) return true;
  }
  return false;
}

// glibc keeps freed blocks of each size in a per-thread cache that fills over the first few
// hundred passes; what it holds counts as in use and stays resident. With the cache off the
// figures show the program's own memory alone.
bool allocator_cache_off() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::string_view(tunables).find("glibc.malloc.tcache_count=0") != std::string_view::npos;
}

std::string main_record(std::uint16_t port) {
  std::string record = "\x82\xa2IP\xa9" "127.0.0.1\xa4PORT\xcd";
  record.push_back(static_cast<char>(port >> 8));
  record.push_back(static_cast<char>(port & 0xff));
  return record;
}

// The vandrel's side: discovery is answered; each sync run's connection is lost another way.
testing::Script losing_script(std::uint16_t& port, int& sync_runs) {
  return [&port, &sync_runs](VandrelPeer& peer) {
    const auto request = peer.read_frame();
    if (!request) return;
    if (request->action == "get_main_vandrel") {
      peer.write_frame("put_main_vandrel", main_record(port));
      return;
    }
    switch (sync_runs++ % 4) {
      case 0:  // lost inside the header of the reply
        peer.write_raw(link::encode_frame("put_patch_unixtime", "1700000000").substr(0, 10));
        peer.reset();
        break;
      case 1:  // lost inside the payload of the reply
        peer.write_raw(link::encode_frame("put_patch_unixtime", "1700000000").substr(0, link::kFrameHeaderSize + 5));
        peer.reset();
        break;
      case 2:  // one whole exchange, then the next poll finds the connection closed
        peer.write_frame("put_patch_unixtime", "1700000000");
        peer.read_frame();
        peer.close();
        break;
      default: {  // a newer patch each time, lost inside its first file
        peer.write_frame("put_patch_unixtime", std::to_string(1800000000 + sync_runs));
        if (!peer.read_frame()) return;
        const std::string record = testing::file_record({"data"}, "f.bin", std::string(100'000, 'f'));
        peer.write_raw(link::encode_frame("put_file", record).substr(0, link::kFrameHeaderSize + record.size() / 2));
        peer.reset();
        break;
      }
    }
  };
}

// A test vandrel in a process of its own, so that what the agent's process holds is the agent's
// alone. It serves until the object goes.
class VandrelProcess {
 public:
  // `listening` learns the port in the vandrel's process, before the first connection.
  VandrelProcess(testing::VandrelOptions options, const std::function<void(std::uint16_t)>& listening) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      {
        testing::TestVandrel vandrel(std::move(options));
        const std::uint16_t port = vandrel.port();
        listening(port);
        if (::write(from_child[1], &port, sizeof port) != sizeof port) ::_exit(1);
        char end = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(to_child[0], &end, 1);  // until the parent closes
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    keep_alive_ = base::UniqueFd(to_child[1]);
    const base::UniqueFd port_pipe(from_child[0]);
    if (pid_ < 0 || ::read(port_pipe.get(), &port_, sizeof port_) != sizeof port_) {
      throw std::runtime_error("the vandrel process did not start");
    }
  }
  ~VandrelProcess() {
    keep_alive_.reset();
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  VandrelProcess(const VandrelProcess&) = delete;
  VandrelProcess& operator=(const VandrelProcess&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  base::UniqueFd keep_alive_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(EnduranceTest, PassesThatLoseTheirConnectionLeaveNothingBehind) {
  const char* setting = std::getenv("VANDREL_ENDURANCE_PASSES");
  const int passes = setting != nullptr ? std::atoi(setting) : 100;
  // The passes the measures start at: by then each kind of loss has come round a few times, and
  // the allocator has settled (an allocation may take a free chunk 16 bytes larger than it asked
  // for, as the heap's layout happens to be, until the layout repeats from one cycle to the next).
  constexpr int kSettled = 30;
  // The heap in use goes up and down by a few bytes with the kind of loss a pass met (the last
  // failure's text is kept, and its length varies), in a cycle of some passes: what is compared is
  // the most in use over a window of passes once settled and over the last window, each longer
  // than two such cycles. A leak raises the second.
  constexpr int kWindow = 24;
  ASSERT_GE(passes, kSettled + 2 * kWindow);

  testing::AgentTree tree;
  // The vandrel learns its own port only once it listens; the main record it sends names it.
  std::uint16_t port = 0;
  int sync_runs = 0;  // counted in the vandrel's process
  testing::VandrelOptions options{testing::trusted_vandrel_credentials(tree.installation().trust_file()), losing_script(port, sync_runs),
                                  std::nullopt};
  options.drop_before_handshake = [](int index) { return index % 5 == 4; };
  options.keep_records = false;
  const VandrelProcess vandrel(std::move(options), [&port](std::uint16_t listening) { port = listening; });
  tree.write_settings(testing::AgentTree::settings_for(vandrel.port()));
  const testing::FakeControlProgram control(tree.server());
  agent::Environment environment = tree.environment();
  environment.sleep = [](std::chrono::milliseconds) {};  // the fake's record of sleeps would grow
  // What is measured is the real link and real child processes.
  environment.connector =
      std::make_shared<link::TlsConnector>(tree.installation().trust_file(), testing::test_link_settings());
  environment.programs = std::make_shared<local::ChildProcessRunner>();
  VandrelAgent agent(std::move(environment));
  agent.first_run = false;

  std::size_t descriptors_settled = 0;
  std::size_t resident_settled = 0;
  std::size_t heap_settled = 0;
  std::size_t heap = 0;
  for (int pass = 1; pass <= passes; ++pass) {
    // As the service loop runs a pass.
    try {
      agent.service_pass();
    } catch (const std::exception& failure) {
      agent.logger.error(failure.what());
    }
    if (pass == kSettled) {
      descriptors_settled = open_descriptors();
      resident_settled = resident_kib();
    }
    if (pass >= kSettled && pass < kSettled + kWindow) heap_settled = std::max(heap_settled, heap_in_use());
    if (pass > passes - kWindow) heap = std::max(heap, heap_in_use());
  }
  const std::size_t descriptors = open_descriptors();
  const std::size_t resident = resident_kib();
  std::cout << "after pass " << kSettled << ": " << descriptors_settled << " descriptors, " << resident_settled
            << " KiB resident, at most " << heap_settled << " bytes in use in passes " << kSettled << " to "
            << kSettled + kWindow - 1
            << "; after pass " << passes << ": " << descriptors << " descriptors, " << resident
            << " KiB resident, at most " << heap << " bytes in use in the last " << kWindow << " passes\n";
  EXPECT_EQ(descriptors, descriptors_settled);
  if (memory_is_instrumented()) {
    std::cout << "memory not compared: the allocator is instrumented (LeakSanitizer or valgrind checks it)\n";
  } else if (!allocator_cache_off()) {
    std::cout << "memory not compared: run with GLIBC_TUNABLES=glibc.malloc.tcache_count=0\n";
  } else {
    EXPECT_EQ(heap, heap_settled);
    EXPECT_EQ(resident, resident_settled);
  }
  // Every way of losing the connection came round.
  const std::string log = testing::read_file(tree.log_file());
  EXPECT_GE(occurrences(log, "TLS handshake with 127.0.0.1:"), static_cast<std::size_t>(passes / 10));
  EXPECT_GE(occurrences(log, "was reset"), static_cast<std::size_t>(passes / 10));
  EXPECT_GE(occurrences(log, "closed the connection without a reply"), static_cast<std::size_t>(passes / 10));
  EXPECT_FALSE(std::filesystem::exists(tree.server() / "data" / "f.bin"));
}

}  // namespace
}  // namespace vandrel::agent
