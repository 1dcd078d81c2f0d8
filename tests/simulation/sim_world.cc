#include "simulation/sim_world.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "link/frame.h"
#include "link/port.h"
#include "local/health_checks.h"
#include "support/msgpack_bytes.h"

namespace vandrel::testing::sim {
namespace {

// The agent's end of one connection. A request is answered as soon as it is whole; the answer
// waits for the agent's reads.
class SimLink : public link::Link {
 public:
  SimLink(World& world, SimVandrel& vandrel, std::string peer)
      : world_(world), vandrel_(vandrel), peer_(std::move(peer)) {}

  std::size_t receive_some(char* buffer, std::size_t size) override {
    world_.check_alive();
    const std::size_t n = std::min(size, incoming_.size() - read_at_);
    if (n > 0) {
      std::memcpy(buffer, incoming_.data() + read_at_, n);
      read_at_ += n;
      return n;
    }
    if (ended_) return 0;
    throw link::StreamFailure("reading from " + peer_ + " timed out: the vandrel owes no answer");
  }

  void send_all(std::string_view bytes) override {
    world_.check_alive();
    if (ended_) throw link::StreamFailure("writing to " + peer_ + " failed: Broken pipe");
    requests_.append(bytes);
    while (requests_.size() >= link::kFrameHeaderSize) {
      const link::FrameHeader header =
          link::decode_frame_header(std::string_view(requests_).substr(0, link::kFrameHeaderSize));
      const std::size_t size = link::kFrameHeaderSize + header.payload_length;
      if (requests_.size() < size) return;
      const std::string payload = requests_.substr(link::kFrameHeaderSize, header.payload_length);
      requests_.erase(0, size);
      answer(header.action, payload);
      if (ended_) return;
    }
  }

  const std::string& peer() const override { return peer_; }
  const std::vector<link::CertificateInfo>& certificates() const override { return none_; }

 private:
  void reply(std::string_view action, std::string_view payload) {
    incoming_.append(link::encode_frame(action, payload));
  }

  void answer(const std::string& action, const std::string& payload) {
    const int request = ++vandrel_.requests;
    if (vandrel_.drops.contains(request)) {
      ended_ = true;
      return;
    }
    if (action == "get_main_vandrel") {
      reply("put_main_vandrel", msgpack_bytes::main_record("127.0.0.1", 7000));
    } else if (action == "get_patch_unixtime") {
      fetching_ = nullptr;
      reply("put_patch_unixtime", vandrel_.poll().time);
    } else if (action == "get_file_vandrel" && payload == "patch") {
      if (fetching_ == nullptr) {
        fetching_ = &vandrel_.begin_fetch();
        next_record_ = 0;
      }
      if (next_record_ < fetching_->records.size()) {
        reply("put_file", fetching_->records[next_record_++]);
      } else {
        ++vandrel_.fetches_ended;
        reply("put_file_done", fetching_->completion);
        fetching_ = nullptr;
      }
    } else if (action == "get_file_vandrel") {
      // The model sets hold no file.
      reply("put_file_done", "");
    } else {
      ended_ = true;
    }
  }

  World& world_;
  SimVandrel& vandrel_;
  std::string peer_;
  std::vector<link::CertificateInfo> none_;
  std::string requests_;
  std::string incoming_;
  std::size_t read_at_ = 0;
  bool ended_ = false;
  const Offer* fetching_ = nullptr;
  std::size_t next_record_ = 0;
};

local::ChildResult exit_with(int code, std::string output = {}) {
  return local::ChildResult{local::ChildExit{false, code}, std::move(output)};
}

bool covers(const HostFault& fault, const FsCallInfo& call) {
  // A full disk refuses what needs a new block: opening an existing file to write it does not, nor
  // does writing over what a file holds (the agent's in-place records are never longer).
  if (fault.error == ENOSPC && call.call == FsCall::open && (call.flags & O_CREAT) == 0 &&
      (call.flags & O_TMPFILE) != O_TMPFILE) {
    return false;
  }
  if (fault.error == ENOSPC && call.call == FsCall::write && call.flags == kPositionalWrite) return false;
  return fault.calls.empty() || fault.calls.contains(call.call);
}

}  // namespace

std::unique_ptr<link::Link> SimVandrel::open(std::string_view host, const link::Value& port,
                                             const link::Heartbeat& /*heartbeat*/) {
  world_.check_alive();
  ++openings;
  const std::string address = std::string(host) + ":" + std::to_string(link::convert_port(port));
  if (address != "127.0.0.1:7000" || world_.clock.elapsed() < away_until) {
    throw std::runtime_error("connect to " + address + " failed: Connection refused");
  }
  return std::make_unique<SimLink>(world_, *this, address);
}

const Offer& SimVandrel::poll() {
  shown_ = next_offer_++ % offers.size();
  return offers[shown_];
}

const Offer& SimVandrel::begin_fetch() {
  ++fetches_begun;
  fetch_times.push_back(world_.clock.elapsed());
  return offers[shown_];
}

local::ChildResult SimPrograms::run(const local::ProgramRun& run, const local::Heartbeat& heartbeat) {
  world_.check_alive();
  if (run.argv.empty()) throw std::invalid_argument("no program to start");
  if (heartbeat) heartbeat();
  const FsHookBypass bypass;
  if (run.argv[0] == control_program && run.argv.size() == 2) return control(run.argv[1]);
  if (!health_check.empty() && run.argv[0] == health_check && run.argv.size() == 1) return run_check();
  if (run.argv[0] == interpreter && run.argv.size() == 2) {
    ++script_runs;
    script_paths.push_back(run.argv[1]);
    switch (script) {
      case ScriptPlan::works:
        return exit_with(0);
      case ScriptPlan::fails:
        return exit_with(1);
      case ScriptPlan::hangs:
        world_.clock.pass(std::chrono::minutes(20));
        return exit_with(0);
      case ScriptPlan::kills_agent:
        ++script_runs_cut;
        world_.kill();
        throw SimulatedKill{};
      case ScriptPlan::removes_a_target:
        if (files_in && files_in() == script_removes_on) ::unlink(script_removes.c_str());
        return exit_with(0);
    }
  }
  throw std::runtime_error("cannot start " + run.argv[0] + ": No such file or directory");
}

local::ChildResult SimPrograms::run_check() {
  ++check_runs;
  const bool on_patch = files_in && files_in() >= 0;
  world_.trace.push_back(std::string("check on ") + (on_patch ? "the patch" : "the old files"));
  const bool first_since_start = starts != starts_at_last_check_;
  starts_at_last_check_ = starts;
  switch (check) {
    case CheckPlan::none:
    case CheckPlan::passes:
      return exit_with(0);
    case CheckPlan::fails_on_patch:
      return exit_with(on_patch ? 1 : 0, on_patch ? "HTTP 500\n" : "");
    case CheckPlan::hangs_on_patch:
      if (!on_patch) return exit_with(0);
      world_.clock.pass(local::kHealthCheckLimit);
      throw local::ProgramOverran(health_check + " did not finish within 30 s and was killed");
    case CheckPlan::flaky:
      return exit_with(first_since_start ? 1 : 0);
    case CheckPlan::fails_everywhere:
      return exit_with(1, "down\n");
  }
  return exit_with(2);
}

bool SimPrograms::up_now() const { return running && world_.clock.elapsed() >= up_at; }

local::ChildResult SimPrograms::control(const std::string& action) {
  const int files = files_in ? files_in() : -1;
  world_.trace.push_back("control " + action + " at " +
                         std::to_string(std::chrono::duration_cast<seconds>(world_.clock.elapsed()).count()) + " s");
  const auto index = static_cast<std::size_t>(files);
  const int files_lag = files < 0 ? plan.lag_on_old : plan.lag_on_offer.at(index);
  const bool start_fails = files >= 0 && plan.start_fails_on_offer.at(index);
  if (action == "status") {
    ++status_queries;
    if (plan.failing_status.contains(status_queries)) return exit_with(1);
    const bool up = running && files_lag >= 0 && world_.clock.elapsed() >= up_at;
    return exit_with(0, up ? "server RUNNING\n" : "server NOT RUNNING\n");
  }
  if (action == "start") {
    ++starts;
    if (start_fails) return exit_with(1);
    if (!running) {
      running = true;
      up_at = world_.clock.elapsed() + std::chrono::seconds(10) * std::max(files_lag, 0) - std::chrono::seconds(5);
    }
    return exit_with(0);
  }
  if (action == "stop") {
    ++stops;
    running = false;
    return exit_with(0);
  }
  return exit_with(2);
}

void World::sleep(milliseconds duration) {
  check_alive();
  clock.pass(duration);
  if (at_wait) {
    const FsHookBypass bypass;
    at_wait();
  }
}

bool World::uncounted(const FsCallInfo& call) const {
  if (uncounted_folder.empty()) return false;
  if (call.path == nullptr) return uncounted_fds_.contains(call.fd);
  return path_of(call.dirfd, call.path).starts_with(uncounted_folder);
}

int World::before(const FsCallInfo& call) {
  if (dead_) return EIO;
  if (!call.changes_disk || uncounted(call)) return 0;
  ++changes_;
  for (const Event& event : events) {
    if (event.at != changes_) continue;
    fired.push_back(event.name + " before change " + std::to_string(changes_));
    switch (event.kind) {
      case Event::Kind::kill:
        dead_ = true;
        break;
      case Event::Kind::reboot:
        dead_ = true;
        programs->running = false;
        break;
      case Event::Kind::operator_hand:
        event.act();
        break;
      case Event::Kind::clock_step:
        clock.step_wall(event.step);
        break;
    }
  }
  if (dead_) return EIO;
  for (const auto& [until, fault] : lasting_) {
    if (clock.elapsed() < until && covers(fault, call)) return fault.error;
  }
  for (const HostFault& fault : faults) {
    // A fault that names its calls waits for the first of them from its change on.
    if (fault.at > changes_ || (fault.at < changes_ && fault.calls.empty()) || fired_faults_.contains(&fault)) continue;
    if (!fault.calls.empty() && !covers(fault, call)) continue;
    fired_faults_.insert(&fault);
    fired.push_back("error " + std::string(std::strerror(fault.error)) + " at change " + std::to_string(changes_));
    if (fault.lasts) lasting_.emplace_back(clock.elapsed() + *fault.lasts, fault);
    return fault.error;
  }
  if (!stuck.empty() && (call.call == FsCall::rename || call.call == FsCall::link || call.call == FsCall::unlink ||
                         (call.call == FsCall::open && (call.flags & O_ACCMODE) != O_RDONLY))) {
    const std::string first = path_of(call.dirfd, call.path);
    const std::string second = call.path2 != nullptr ? path_of(call.dirfd2, call.path2) : std::string();
    for (const StuckFile& file : stuck) {
      const bool names_it = first == file.path || (call.call == FsCall::rename && second == file.path);
      if (names_it) return file.error;
    }
  }
  return 0;
}

void World::after(const FsCallInfo& call, long result) {
  if (call.call == FsCall::open && result >= 0 && !uncounted_folder.empty()) {
    // A descriptor number is the file's until it is closed and given to another.
    const int fd = static_cast<int>(result);
    if (path_of(call.dirfd, call.path).starts_with(uncounted_folder)) {
      uncounted_fds_.insert(fd);
    } else {
      uncounted_fds_.erase(fd);
    }
  }
  if (call.changes_disk && after_change && !uncounted(call)) after_change(call, result);
}

}  // namespace vandrel::testing::sim
