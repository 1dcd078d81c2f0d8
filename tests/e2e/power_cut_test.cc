// The installed binary on an ext4 file system in a loop-mounted image, with the power cut at every
// moment its disk changes during the first-run model sync and during two patches.
//
// What a power cut leaves is what the disk has written. The kernel's background writeback is held
// off and the file system commits its journal only when asked, so the disk's content changes only
// while the agent makes something durable (fsync, syncfs). A shim (sync_pause.cc) pauses the agent
// right before and right after each such call, and a timer stops it every few milliseconds besides;
// each time the whole process is stopped, the test waits until no write is in flight and copies
// the image whenever it holds what no copy before held. Each copy is then repaired as a boot would
// (e2fsck -p, a mount) and checked: every delivered file old and whole or new and whole, the patch
// time in settings.py new only when every file of that patch is, and the patch journal one the
// next process can finish. On the latest copy of each state the journal went through, an agent
// is started: it must end with every file new, the newest patch time and nothing of its own left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "local/patch_journal.h"
#include "support/agent_site.h"
#include "support/loop_disk.h"
#include "support/private_mounts.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// Where the agent sees its tree.
constexpr std::string_view kAgentRoot = "/opt/tarvex/";
// The patch time the tree starts with, then the two patches, in the order they are published.
constexpr std::array<std::string_view, 3> kPatchTimes = {"100", "200", "300"};

// A stop of the agent at least this often, besides the stops around its syncs.
constexpr auto kTimerStep = 10ms;
// Copies waiting for their check; the agent stays stopped while this many wait.
constexpr std::size_t kMostPendingCopies = 24;

// Bytes that differ from file to file and from version to version: a file cut short, left
// empty, filled with zeros or holding another file's content never equals what was published.
std::string content_of(std::string_view label, std::size_t size) {
  std::uint64_t state = 1469598103934665603ULL;  // FNV-1a of the label seeds a xorshift
  for (const char c : label) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  std::string content(label);
  content += '\n';
  while (content.size() < size) {
    state ^= state << 13U;
    state ^= state >> 7U;
    state ^= state << 17U;
    content += static_cast<char>(' ' + state % 94);
  }
  content.resize(size);
  return content;
}

// A file of a model set, as it lands under the server folder.
struct ModelFile {
  std::string path;                // relative to the server folder
  std::string content;             // what the vandrel serves
  std::optional<std::string> old;  // what the tree held before the sync, if anything
};

// A file the patches deliver: what the tree held before them, and what each patch carries.
struct PatchedFile {
  std::string path;                                  // relative to the server folder
  std::optional<std::string> initial;                // before any patch
  std::vector<std::optional<std::string>> carried;   // [k - 1]: in patch k, or nullopt when not in it

  // The content once patch `k` (0: none) is complete; nullopt: no such file.
  std::optional<std::string> after(std::size_t k) const {
    std::optional<std::string> content = initial;
    for (std::size_t i = 0; i < k && i < carried.size(); ++i) {
      if (carried[i]) content = carried[i];
    }
    return content;
  }
};

// Where the agent was stopped: paused by the shim right before or right after a sync, or stopped
// by the timer while a sync was under way (it stops once the call is done) or outside every sync.
enum class Moment { before_sync, after_sync, timer_within_sync, timer_outside_syncs };
constexpr std::size_t kMoments = 4;
constexpr std::array<const char*, kMoments> kMomentNames = {
    "right before a sync", "right after a sync", "on the timer, ending a sync", "on the timer, outside any sync"};

// A copy of the disk to check: its image, and where the agent was when it was taken.
struct Capture {
  std::size_t number = 0;
  std::filesystem::path image;
  Moment moment = Moment::timer_outside_syncs;
};

// Stops the agent at each pause of the shim and every kTimerStep besides, waits until the disk
// has no write in flight and its counters stand still, copies the image when the disk has written
// anything since the last copy, and lets the agent go on. Runs on its own thread until the agent
// has ended.
class Capturer {
 public:
  Capturer(pid_t agent, const LoopDevice& device, std::filesystem::path image, std::filesystem::path copies,
           int tell, int resume)
      : agent_(agent),
        agent_fd_(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0))),  // close-on-exec by itself
        device_(device),
        image_(std::move(image)),
        copies_(std::move(copies)),
        tell_(tell),
        resume_(resume) {
    if (!agent_fd_) throw std::runtime_error("cannot follow the agent's process");
    thread_ = std::thread([this] { run(); });
  }
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;
  // On an early end of the test (the agent still running), the agent is killed so that the thread
  // ends.
  ~Capturer() {
    if (!thread_.joinable()) return;
    drain();
    ::syscall(SYS_pidfd_send_signal, agent_fd_.get(), SIGKILL, nullptr, 0);
    thread_.join();
  }

  // The next copy to check, if one waits.
  std::optional<Capture> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    Capture capture = pending_.front();
    pending_.pop_front();
    space_.notify_all();
    return capture;
  }
  // From now on copies are made without waiting for room: the test is about to end the agent and
  // takes the rest afterwards.
  void drain() {
    const std::lock_guard<std::mutex> lock(mutex_);
    draining_ = true;
    space_.notify_all();
  }
  // Waits for the end of the agent (which the test brings about), then for the thread.
  void join() { thread_.join(); }

  std::size_t stops(Moment moment) const { return stops_[static_cast<std::size_t>(moment)]; }
  std::size_t copies() const { return copies_made_; }
  // What made the thread give up, or empty.
  std::string failure() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  void run() {
    try {
      capture_until_the_end();
    } catch (const std::exception& failure) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        failure_ = failure.what();
      }
      // Nothing may stay waiting for this thread: the agent goes on, and the shim is answered
      // for as long as the agent runs.
      ::syscall(SYS_pidfd_send_signal, agent_fd_.get(), SIGCONT, nullptr, 0);
      answer_until_the_end();
    }
  }

  void answer_until_the_end() const {
    for (;;) {
      std::array<pollfd, 2> watched{{{tell_, POLLIN, 0}, {agent_fd_.get(), POLLIN, 0}}};
      if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
      if ((watched[1].revents & POLLIN) != 0) return;
      const std::string asked = pauses_asked();
      const std::string answers(asked.size(), 'g');
      if (!asked.empty() && ::write(resume_, answers.data(), answers.size()) < 0) return;
    }
  }

  void capture_until_the_end() {
    auto next_timed = Clock::now() + kTimerStep;
    for (;;) {
      std::array<pollfd, 2> watched{{{tell_, POLLIN, 0}, {agent_fd_.get(), POLLIN, 0}}};
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_timed - Clock::now());
      if (::poll(watched.data(), watched.size(), static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("poll failed");
      }
      std::string asked;
      if ((watched[0].revents & POLLIN) != 0) {
        asked = pauses_asked();
      } else if ((watched[1].revents & POLLIN) != 0) {
        return;  // the agent has ended
      } else if (Clock::now() < next_timed) {
        continue;
      }
      if (::syscall(SYS_pidfd_send_signal, agent_fd_.get(), SIGSTOP, nullptr, 0) != 0) {
        if (errno == ESRCH) return;
        throw std::runtime_error("cannot stop the agent");
      }
      wait_until_stopped();
      // A pause the agent asked for on its way to the stop makes the instant one at a sync too;
      // it waits at the last one it asked for.
      asked += pauses_asked();
      if (!asked.empty()) {
        take_instant(asked.back() == 'b' ? Moment::before_sync : Moment::after_sync);
      } else {
        take_instant(syncs_under_way_ > 0 ? Moment::timer_within_sync : Moment::timer_outside_syncs);
      }
      ::syscall(SYS_pidfd_send_signal, agent_fd_.get(), SIGCONT, nullptr, 0);
      const std::string answers(asked.size(), 'g');
      if (!asked.empty() && ::write(resume_, answers.data(), answers.size()) != static_cast<ssize_t>(asked.size())) {
        throw std::runtime_error("cannot let the agent go on");
      }
      for (const char where : asked) syncs_under_way_ += where == 'b' ? 1 : -1;
      next_timed = Clock::now() + kTimerStep;
    }
  }

  // The pauses the shim has asked for since the last look ('b' before a sync, 'a' after it),
  // without waiting for one.
  std::string pauses_asked() const {
    pollfd watched{tell_, POLLIN, 0};
    if (::poll(&watched, 1, 0) <= 0 || (watched.revents & POLLIN) == 0) return {};
    std::array<char, 64> bytes{};
    const ssize_t got = ::read(tell_, bytes.data(), bytes.size());
    return got > 0 ? std::string(bytes.data(), static_cast<std::size_t>(got)) : std::string();
  }

  // Until every thread of the agent is stopped (or the agent has ended): a thread in the middle of
  // a system call stops only once the call is done.
  void wait_until_stopped() const {
    const auto deadline = Clock::now() + 10s;
    const std::filesystem::path tasks = "/proc/" + std::to_string(agent_) + "/task";
    for (;;) {
      bool stopped = true;
      std::error_code error;
      for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const std::string stat = read_kernel_file(task.path() / "stat");
        const std::size_t end_of_name = stat.rfind(')');
        // The state follows the name: T stopped, t traced, Z and X ended.
        if (end_of_name != std::string::npos && end_of_name + 2 < stat.size() &&
            std::string_view("TtZX").find(stat[end_of_name + 2]) == std::string_view::npos) {
          stopped = false;
          break;
        }
      }
      if (stopped) return;
      if (Clock::now() > deadline) throw std::runtime_error("the agent does not stop");
      std::this_thread::sleep_for(50us);
    }
  }

  // Until no write is in flight and the counters stand still for a moment.
  WriteCounters wait_until_quiet() const {
    const auto deadline = Clock::now() + 10s;
    WriteCounters before = device_.written();
    for (;;) {
      std::this_thread::sleep_for(1ms);
      const WriteCounters now = device_.written();
      if (device_.writes_in_flight() == 0 && now == before) return now;
      if (Clock::now() > deadline) throw std::runtime_error("the disk does not come to rest");
      before = now;
    }
  }

  void take_instant(Moment moment) {
    ++stops_[static_cast<std::size_t>(moment)];
    WriteCounters counters = wait_until_quiet();
    if (last_copied_ && counters == *last_copied_) return;  // what the last copy holds
    const std::filesystem::path copy = copies_ / ("copy-" + std::to_string(copies_made_ + 1) + ".img");
    // A write during the copy (none is expected: the agent is stopped) would leave a copy that no
    // instant had: it is made again.
    for (;;) {
      copy_sparse(image_, copy);
      const WriteCounters after = wait_until_quiet();
      if (after == counters) break;
      std::filesystem::remove(copy);
      counters = after;
    }
    last_copied_ = counters;
    ++copies_made_;
    std::unique_lock<std::mutex> lock(mutex_);
    pending_.push_back(Capture{copies_made_, copy, moment});
    space_.wait(lock, [this] { return draining_ || pending_.size() < kMostPendingCopies; });
  }

  pid_t agent_;
  base::UniqueFd agent_fd_;
  const LoopDevice& device_;
  std::filesystem::path image_;
  std::filesystem::path copies_;
  int tell_;
  int resume_;
  std::optional<WriteCounters> last_copied_;
  std::array<std::atomic<std::size_t>, kMoments> stops_{};
  int syncs_under_way_ = 0;
  std::atomic<std::size_t> copies_made_ = 0;
  std::string failure_;
  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::deque<Capture> pending_;
  bool draining_ = false;
  std::thread thread_;
};

// Adds the time from its making to its end to a sum.
class Stopwatch {
 public:
  explicit Stopwatch(Clock::duration& sum) : sum_(sum), began_(Clock::now()) {}
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;
  ~Stopwatch() { sum_ += Clock::now() - began_; }

 private:
  Clock::duration& sum_;
  Clock::time_point began_;
};

// The path of a program of e2fsprogs, which root's PATH may lack.
std::string system_program(const std::string& name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (::access((folder + name).c_str(), X_OK) == 0) return folder + name;
  }
  return name;
}

// The content of the file at `path` (not following a link), or nullopt when there is none. Read
// with plain system calls: thousands of files are read for each copy.
std::optional<std::string> content_or_nothing(const std::filesystem::path& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::nullopt;
    return "(cannot be read: " + std::string(std::strerror(errno)) + ")";
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "(not a regular file)";
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t step = ::read(file.get(), content.data() + got, content.size() - got);
    if (step < 0 && errno == EINTR) continue;
    if (step <= 0) return "(cannot be read: " + std::string(step == 0 ? "cut short" : std::strerror(errno)) + ")";
    got += static_cast<std::size_t>(step);
  }
  return content;
}

std::string described(const std::optional<std::string>& content) {
  if (!content) return "missing";
  const std::size_t zeros = static_cast<std::size_t>(std::count(content->begin(), content->end(), '\0'));
  return std::to_string(content->size()) + " bytes" + (zeros > 0 ? " (" + std::to_string(zeros) + " zero)" : "");
}

// A copy of the disk after e2fsck, attached to a free loop device or to the one of `number`, and
// once mount() is called mounted at `at`, for as long as the object lives.
class MountedCopy {
 public:
  MountedCopy(const std::filesystem::path& image, std::filesystem::path at, std::optional<int> number = std::nullopt)
      : device_(number ? std::make_unique<LoopDevice>(image, *number) : std::make_unique<LoopDevice>(image)),
        at_(std::move(at)) {}
  void mount() {
    std::filesystem::create_directories(at_);
    mount_ = std::make_unique<PrivateMount>(PrivateMount::file_system(device_->path(), at_, "ext4", MS_NOATIME, ""));
  }
  const std::filesystem::path& root() const { return at_; }

 private:
  std::unique_ptr<LoopDevice> device_;
  std::filesystem::path at_;
  std::unique_ptr<PrivateMount> mount_;
};

// An agent started on a copy of the disk: the copy attached at once (see MountedCopy), mounted
// and the agent started on it by start(); the agent is killed, if it still runs, before the copy
// goes.
class AgentOnCopy {
 public:
  AgentOnCopy(std::string phase, const std::filesystem::path& image, std::optional<int> number)
      : phase_(std::move(phase)), copy_(image, image.string() + ".mnt", number) {}

  void start() {
    copy_.mount();
    agent_ = std::make_unique<SandboxedProcess>(VANDREL_AGENT_BINARY, copy_.root());
  }
  void stop() { agent_->stop(SIGTERM); }
  // Whether the agent's sandbox is made: a mount made from then on is not in it.
  bool in_own_namespace() const {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(agent_->pid()) + "/ns/mnt", error) !=
           std::filesystem::read_symlink("/proc/thread-self/ns/mnt", error);
  }
  const std::string& phase() const { return phase_; }
  const std::filesystem::path& root() const { return copy_.root(); }

 private:
  std::string phase_;
  MountedCopy copy_;
  std::unique_ptr<SandboxedProcess> agent_;
};

// e2fsck -p as a boot runs it; its exit status 1 says it repaired what it found, which after a
// power cut is replaying the journal.
std::optional<std::string> repair(const std::filesystem::path& image) {
  const ProgramRun fsck = run_program({system_program("e2fsck"), "-f", "-p", image.string()});
  if (fsck.exited && (fsck.code == 0 || fsck.code == 1)) return std::nullopt;
  return "e2fsck -f -p ended with " + std::to_string(fsck.code) + ": " + fsck.output;
}

class PowerCutTest : public AgentSite {
 protected:
  void SetUp() override {
    AgentSite::SetUp();
    if (IsSkipped()) return;
    if (!LoopDevice::available()) GTEST_SKIP() << "needs loop devices (/dev/loop-control)";
    if (!WritebackHold::available()) GTEST_SKIP() << "needs a writable /proc/sys/vm to hold the kernel's writeback";
  }

  // ---- What is published and what the tree holds before the agent ----

  void publish_models() {
    // Thousands of small files across many folders, so that the sync places them in many batches,
    // and a few large ones; about one in five replaces an older file of the tree.
    constexpr int kFormFolders = 30;
    constexpr int kFormsPerFolder = 80;
    constexpr int kRuleFolders = 12;
    constexpr int kRulesPerFolder = 50;
    std::size_t index = 0;
    const auto add = [&](const std::string& set, const std::string& path, std::size_t size) {
      ModelFile file{path, content_of(set + "/" + path + " new", size), std::nullopt};
      if (index++ % 5 == 0) file.old = content_of(set + "/" + path + " old", size / 2 + 1);
      write_file(published() / set / path, file.content);
      models_.push_back(std::move(file));
    };
    for (int folder = 0; folder < kFormFolders; ++folder) {
      for (int form = 0; form < kFormsPerFolder; ++form) {
        add("migrate_formflow", "forms/g" + std::to_string(folder) + "/f" + std::to_string(form) + ".json",
            100 + (index * 997) % (8 * kKiB));
      }
    }
    for (std::size_t weights = 0; weights < 2; ++weights) {
      add("migrate_formflow", "weights/w" + std::to_string(weights) + ".bin", (weights + 1) * kMiB + 3 * kKiB);
    }
    for (int folder = 0; folder < kRuleFolders; ++folder) {
      for (int rule = 0; rule < kRulesPerFolder; ++rule) {
        add("migrate_policy", "rules/p" + std::to_string(folder) + "/r" + std::to_string(rule) + ".json",
            50 + (index * 389) % (4 * kKiB));
      }
    }
    // The site's own three files belong to the sets as well.
    models_.push_back({"forms/order.json", "{\"form\": 1}", std::nullopt});
    models_.push_back({"forms/deep/x.json", "{}", std::nullopt});
    models_.push_back({"policy.json", "[1, 2]", std::nullopt});
    for (const ModelFile& file : models_) {
      if (file.old) write_file(server() / file.path, *file.old);
    }
  }

  // Two patches, the second carrying the first's files as well: files replaced, a large one,
  // files added in a folder that exists and in folders that do not.
  void plan_patches() {
    const auto version = [](const std::string& path, int patch, std::size_t size) {
      return content_of(path + " of patch " + std::to_string(patch), size);
    };
    // Each row: the file, what the tree holds before the patches, what patch 200 and 300 carry.
    const std::string main = "app/main.py";
    const std::string util = "app/lib/util.py";
    const std::string big = "data/big.bin";
    const std::string css = "static/site.css";
    const std::string js = "static/new.js";
    const std::string plugin = "app/plugins/extra.py";
    const std::string notes = "docs/notes/readme.txt";
    patched_ = {
        {main, version(main, 0, 3000), {version(main, 1, 3500), version(main, 2, 2900)}},
        {util, version(util, 0, 700), {version(util, 1, 900), version(util, 1, 900)}},
        {big, version(big, 0, 6 * kMiB), {version(big, 1, 8 * kMiB), version(big, 2, 8 * kMiB + 5)}},
        {css, version(css, 0, 400), {std::nullopt, version(css, 2, 450)}},
        {js, std::nullopt, {version(js, 1, 1200), version(js, 1, 1200)}},
        {plugin, std::nullopt, {version(plugin, 1, 800), version(plugin, 2, 820)}},
        {notes, std::nullopt, {std::nullopt, version(notes, 2, 5000)}},
    };
    for (const PatchedFile& file : patched_) {
      if (file.initial) write_file(server() / file.path, *file.initial);
    }
  }

  void publish_patch(std::size_t k) {
    for (const PatchedFile& file : patched_) {
      if (file.carried[k - 1]) write_file(published() / "patch" / file.path, *file.carried[k - 1]);
    }
    write_file(published() / "patch_unixtime", std::string(kPatchTimes[k]) + "\n");
  }

  // ---- The disk ----

  // Moves the tree laid so far onto a fresh ext4 image on a loop device, mounted where the tree
  // was, and makes it durable: the state every power cut starts from.
  void move_tree_onto_the_disk() {
    std::filesystem::create_directory(ram());
    ram_ = std::make_unique<PrivateMount>(PrivateMount::small_disk(ram(), std::size_t{6} * 1024 * kMiB));
    std::filesystem::create_directories(ram() / "copies");
    live_image_ = ram() / "live.img";
    {
      const base::UniqueFd image(::open(live_image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_TRUE(image && ::ftruncate(image.get(), off_t{1024} * static_cast<off_t>(kMiB)) == 0)
          << "cannot make " << live_image_;
    }
    // Inode tables and the journal are left to be written when used, so that copies hold little
    // more than what the agent wrote; noinit_itable below keeps the kernel from zeroing the tables
    // in the background, which would be writes of no program.
    const ProgramRun made = run_program({system_program("mkfs.ext4"), "-q", "-F", "-b", "4096", "-J", "size=16",
                                         "-E", "lazy_itable_init=1,lazy_journal_init=1,nodiscard",
                                         live_image_.string()});
    ASSERT_TRUE(made.exited && made.code == 0) << made.output;
    live_device_ = std::make_unique<LoopDevice>(live_image_);
    const std::filesystem::path laid = dir_.path() / "laid";
    std::filesystem::rename(tree(), laid);
    std::filesystem::create_directory(tree());
    // commit=600: the journal is committed when a program asks for it, not every few seconds.
    // noauto_da_alloc: no flush of a file's data when it is renamed over another. That heuristic
    // of ext4 alone would make up for a sync the agent leaves out; other file systems have none.
    live_mount_ = std::make_unique<PrivateMount>(PrivateMount::file_system(
        live_device_->path(), tree(), "ext4", MS_NOATIME, "data=ordered,commit=600,noauto_da_alloc,noinit_itable"));
    const ProgramRun copied = run_program({"/bin/cp", "-a", (laid / ".").string(), tree().string()});
    ASSERT_TRUE(copied.exited && copied.code == 0) << copied.output;
    std::filesystem::remove_all(laid);
    const base::UniqueFd root(::open(tree().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root && ::syncfs(root.get()) == 0) << "cannot make the laid tree durable";
  }

  std::filesystem::path ram() const { return dir_.path() / "ram"; }

  // ---- Checks of a tree ----

  // settings.py with the time of patch `k` (0: the one it starts with).
  std::string settings_text(std::size_t k) const {
    return settings_prefix_ + "PATCH_UNIXTIME = " + std::string(kPatchTimes[k]) + "\n";
  }

  struct Verdict {
    std::string phase;
    std::vector<std::string> problems;        // of settings.py, the journal and the patched files
    std::vector<std::string> model_problems;  // of model files, which are many
    bool swap_under_way = false;  // the journal is sealed for a swap, and some file is swapped in
    // The phase with the journal's own phase and whether files are swapped in: what the next
    // process starts from.
    std::string state;
  };

  // What a power cut left, at `root` (a mounted copy of the tree).
  Verdict check_cut(const std::filesystem::path& root) const {
    Verdict verdict;
    const auto problem = [&](const std::string& text) { verdict.problems.push_back(text); };
    const std::filesystem::path server_dir = root / "server";

    // settings.py: whole, with one of the patch times.
    const std::optional<std::string> settings = content_or_nothing(server_dir / "tarvex" / "settings.py");
    std::optional<std::size_t> recorded;
    for (std::size_t k = 0; k < kPatchTimes.size(); ++k) {
      if (settings == settings_text(k)) recorded = k;
    }
    if (!recorded) problem("settings.py: " + described(settings) + ", none of the texts it may hold");

    const local::PatchJournal journal = local::PatchJournalFile(root / "VandrelAgent" / "patch_state").read();
    if (!journal.problem.empty()) problem(journal.problem);

    // Model files: each old and whole (or absent when the tree had none) or new and whole.
    std::size_t new_models = 0;
    for (const ModelFile& file : models_) {
      const std::optional<std::string> content = content_or_nothing(server_dir / file.path);
      if (content == file.content) {
        ++new_models;
      } else if (content != file.old) {
        verdict.model_problems.push_back(file.path + ": " + described(content) +
                                         ", neither the old content nor the new");
      }
    }
    // A patch is fetched only after the model sync has ended, durably.
    if ((journal.phase != local::PatchPhase::idle || recorded.value_or(0) > 0) && new_models != models_.size()) {
      problem(std::to_string(models_.size() - new_models) + " model files not new, yet a patch was begun");
    }

    // Patched files: as the recorded patch left them, or as the next one leaves them (its swap
    // may be under way); never as the recorded patch found them, unless it did not change them.
    for (const PatchedFile& file : patched_) {
      const std::optional<std::string> content = content_or_nothing(server_dir / file.path);
      if (!recorded) {
        bool known = false;
        for (std::size_t k = 0; k < kPatchTimes.size(); ++k) known = known || content == file.after(k);
        if (!known) problem(file.path + ": " + described(content) + ", no version of it");
        continue;
      }
      const std::size_t k = *recorded;
      const bool allowed = content == file.after(k) || (k + 1 < kPatchTimes.size() && content == file.after(k + 1));
      if (!allowed) {
        problem(file.path + ": " + described(content) + ", while settings.py records patch " +
                std::string(kPatchTimes[k]) +
                " (expected " + described(file.after(k)) + ")");
      }
    }

    const bool swapped = check_journal(root, journal, problem);
    verdict.phase = phase_of(journal, recorded, new_models);
    verdict.swap_under_way = swapped && journal.phase == local::PatchPhase::swapping;
    verdict.state = verdict.phase;
    if (journal.phase == local::PatchPhase::swapping) {
      verdict.state += swapped ? " (journal: swapping, files swapped in)" : " (journal: swapping, none swapped in)";
    } else if (journal.phase != local::PatchPhase::idle) {
      verdict.state += std::string(" (journal: ") + local::phase_name(journal.phase) + ")";
    }
    return verdict;
  }

  // A journal sealed for the swap must name staged files that hold the patch's content, or targets
  // that already are those files; past the swap, every target must be. True when some target is.
  template <typename Problem>
  bool check_journal(const std::filesystem::path& root, const local::PatchJournal& journal,
                     const Problem& problem) const {
    using local::PatchPhase;
    if (journal.phase != PatchPhase::swapping && journal.phase != PatchPhase::completing &&
        journal.phase != PatchPhase::verifying && journal.phase != PatchPhase::keeping) {
      return false;
    }
    const auto patch = std::find(kPatchTimes.begin(), kPatchTimes.end(), journal.patch_time);
    if (patch == kPatchTimes.begin() || patch == kPatchTimes.end()) {
      problem("the journal names patch '" + journal.patch_time + "'");
      return false;
    }
    bool any_swapped = false;
    const auto k = static_cast<std::size_t>(patch - kPatchTimes.begin());
    for (const local::PatchFile& file : journal.files) {
      if (!file.folder.starts_with(kAgentRoot)) {
        problem("the journal names a folder outside the tree: " + file.folder);
        continue;
      }
      const std::filesystem::path folder = root / file.folder.substr(kAgentRoot.size());
      std::filesystem::path target = folder;
      for (const std::string& folder_name : file.missing) target /= folder_name;
      target /= file.leaf;
      const std::string shown = std::filesystem::relative(target, root).string();
      std::optional<std::string> expected;
      if (shown == "server/tarvex/settings.py") {
        expected = settings_text(k);
      } else {
        for (const PatchedFile& patched : patched_) {
          if (shown == "server/" + patched.path) expected = patched.after(k);
        }
      }
      if (!expected) {
        problem("the journal names " + shown + ", which the patch does not carry");
        continue;
      }
      struct stat st {};
      const bool swapped = ::lstat(target.c_str(), &st) == 0 && st.st_ino == file.inode;
      any_swapped = any_swapped || swapped;
      if (swapped) {
        const std::optional<std::string> content = content_or_nothing(target);
        if (content != expected) problem(shown + " is the patch's file but holds " + described(content));
      } else if (journal.phase == PatchPhase::swapping) {
        const std::optional<std::string> staged = content_or_nothing(folder / file.staged);
        if (staged != expected) {
          problem("the journal seals " + shown + ", but its staged file holds " + described(staged));
        }
      } else {
        problem("the journal says " + std::string(local::phase_name(journal.phase)) + ", but " + shown +
                " is not the patch's file");
      }
    }
    return any_swapped;
  }

  std::string phase_of(const local::PatchJournal& journal, std::optional<std::size_t> recorded,
                       std::size_t new_models) const {
    using local::PatchPhase;
    switch (journal.phase) {
      case PatchPhase::idle:
        break;
      case PatchPhase::staging:
        return "patch " + journal.patch_time + ": staging";
      case PatchPhase::swapping:
        return "patch " + journal.patch_time + ": sealed, swapping";
      case PatchPhase::completing:
      case PatchPhase::verifying:
      case PatchPhase::keeping:
        return "patch " + journal.patch_time + ": swapped, completing";
      default:
        return "patch " + journal.patch_time + ": " + local::phase_name(journal.phase);
    }
    if (!recorded) return "no patch time in settings.py";
    if (*recorded > 0) return "patch " + std::string(kPatchTimes[*recorded]) + ": done";
    if (new_models == 0) return "first-run model sync: before the first batch";
    if (new_models < models_.size()) return "first-run model sync: between batches";
    return "first-run model sync: every batch placed";
  }

  // The names of the files the kept patch's journal under `root` holds for an undo, below `root`
  // (the agent names them as it sees them, under /opt/tarvex).
  static std::set<std::string> kept_for_undo(const std::filesystem::path& root) {
    std::set<std::string> names;
    const local::PatchJournal kept = local::PatchJournalFile(root / "VandrelAgent" / "kept_patch").read();
    for (const local::PatchFile& file : kept.files) {
      if (file.kept.empty() || !file.replaces.value_or(true)) continue;
      std::filesystem::path folder = file.folder;
      for (const std::string& part : file.missing) folder /= part;
      names.insert((folder / file.kept).lexically_relative("/opt/tarvex").string());
    }
    return names;
  }

  // What the tree at `root` must hold once an agent has done everything: the newest patch,
  // every model file new, no file of the agent's own left.
  std::vector<std::string> check_done(const std::filesystem::path& root) const {
    std::vector<std::string> problems;
    const std::filesystem::path server_dir = root / "server";
    const std::optional<std::string> settings = content_or_nothing(server_dir / "tarvex" / "settings.py");
    if (settings != settings_text(kPatchTimes.size() - 1)) problems.push_back("settings.py: " + described(settings));
    if (std::filesystem::exists(root / "VandrelAgent" / "patch_state")) {
      problems.emplace_back("a patch journal is left");
    }
    for (const ModelFile& file : models_) {
      const std::optional<std::string> content = content_or_nothing(server_dir / file.path);
      if (content != file.content) problems.push_back(file.path + ": " + described(content) + ", not new");
    }
    for (const PatchedFile& file : patched_) {
      const std::optional<std::string> content = content_or_nothing(server_dir / file.path);
      if (content != file.after(kPatchTimes.size() - 1)) {
        problems.push_back(file.path + ": " + described(content) + ", not new");
      }
    }
    // The files the last kept patch replaced stay for an undo, under its journal; nothing else of
    // the agent's own.
    const std::set<std::string> held = kept_for_undo(root);
    for (const std::string& name : held) {
      if (!std::filesystem::exists(root / name)) problems.push_back("a kept file is gone: " + name);
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server_dir)) {
      const std::string relative = std::filesystem::relative(entry.path(), root).string();
      if (entry.path().filename().string().starts_with(".vandrel-agent-") && !held.contains(relative)) {
        problems.push_back("left behind: " + relative);
      }
    }
    if (!std::filesystem::exists(server_dir / "running")) problems.emplace_back("the server is not running");
    return problems;
  }

  bool done_at(const std::filesystem::path& root) const {
    return file_or_empty(root / "server" / "tarvex" / "settings.py") == settings_text(kPatchTimes.size() - 1) &&
           !std::filesystem::exists(root / "VandrelAgent" / "patch_state") &&
           std::filesystem::exists(root / "server" / "running");
  }

  // ---- The run ----

  // What the checks of the copies found, by phase and by where the agent was stopped.
  struct Tally {
    std::array<std::size_t, kMoments> stops{};
    std::array<std::size_t, kMoments> copies{};
    std::size_t failed = 0;
    Clock::duration repairing{};
    Clock::duration checking{};
    std::map<std::string, std::size_t> by_phase;
    std::vector<std::string> phase_order;
    // Copies of a content the disk reached outside any sync of the agent (the first excepted).
    std::vector<std::string> outside_syncs;
    // The latest copy of each state the journal went through, kept for a start of the agent on it.
    struct Kept {
      std::filesystem::path image;
      bool swap_under_way = false;
    };
    std::map<std::string, Kept> kept;
  };

  // Repairs, mounts and checks one copy, and keeps it as the latest of its state (see Verdict).
  void check_capture(const Capture& capture, Tally& tally) const {
    const auto moment = static_cast<std::size_t>(capture.moment);
    const std::string name = "copy " + std::to_string(capture.number) + " (" + kMomentNames[moment] + ")";
    ++tally.copies[moment];
    const auto began = Clock::now();
    const std::optional<std::string> unrepaired = repair(capture.image);
    tally.repairing += Clock::now() - began;
    if (unrepaired) {
      ++tally.failed;
      ADD_FAILURE() << name << ": " << *unrepaired;
      return;
    }
    const Stopwatch checking(tally.checking);
    Verdict verdict;
    const std::filesystem::path at = ram() / ("mount-" + std::to_string(capture.number));
    {
      MountedCopy copy(capture.image, at);
      copy.mount();
      verdict = check_cut(copy.root());
    }
    std::filesystem::remove(at);
    if (capture.moment == Moment::timer_outside_syncs && capture.number > 1) {
      tally.outside_syncs.push_back(std::to_string(capture.number) + " (" + verdict.phase + ")");
    }
    if (tally.by_phase[verdict.phase]++ == 0) tally.phase_order.push_back(verdict.phase);
    if (!verdict.problems.empty() || !verdict.model_problems.empty()) {
      ++tally.failed;
      std::ostringstream shown;
      for (const std::string& problem : verdict.problems) shown << "\n  " << problem;
      constexpr std::size_t kShownModels = 3;
      for (std::size_t i = 0; i < std::min(kShownModels, verdict.model_problems.size()); ++i) {
        shown << "\n  " << verdict.model_problems[i];
      }
      if (verdict.model_problems.size() > kShownModels) {
        shown << "\n  ... and " << verdict.model_problems.size() - kShownModels << " more model files";
      }
      ADD_FAILURE() << name << ", " << verdict.phase << ":" << shown.str();
    }
    const Tally::Kept latest{capture.image, verdict.swap_under_way};
    const auto [kept, first] = tally.kept.try_emplace(verdict.state, latest);
    if (!first) {
      std::filesystem::remove(kept->second.image);
      kept->second = latest;
    }
  }

  // The agent's run with the shim, the writeback held and every copy checked: the first-run model
  // sync, then each patch published once the one before is done. False when it did not get through.
  bool run_and_capture(Tally& tally) {
    // The shim's two FIFOs, held open both ways by the test so that the shim's opens never wait.
    const std::filesystem::path tell_path = dir_.path() / "sync-told";
    const std::filesystem::path resume_path = dir_.path() / "sync-resume";
    if (::mkfifo(tell_path.c_str(), 0600) != 0 || ::mkfifo(resume_path.c_str(), 0600) != 0) {
      ADD_FAILURE() << "cannot make the shim's FIFOs";
      return false;
    }
    const base::UniqueFd tell(::open(tell_path.c_str(), O_RDWR | O_CLOEXEC));
    const base::UniqueFd resume(::open(resume_path.c_str(), O_RDWR | O_CLOEXEC));
    if (!tell || !resume) {
      ADD_FAILURE() << "cannot open the shim's FIFOs";
      return false;
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> environment = {
        std::string("LD_PRELOAD=") + VANDREL_SYNC_PAUSE, "VANDREL_SYNC_PAUSE_TELL=" + tell_path.string(),
        "VANDREL_SYNC_PAUSE_RESUME=" + resume_path.string(),
        // A sanitized agent is told that its runtime need not come first.
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};

    const WritebackHold hold;
    SandboxedProcess agent(VANDREL_AGENT_BINARY, tree(), std::nullopt, environment);
    Capturer capturer(agent.pid(), *live_device_, live_image_, ram() / "copies", tell.get(), resume.get());
    std::size_t published_patches = 0;
    const auto deadline = Clock::now() + 150s;
    bool finished = false;
    while (!finished && Clock::now() < deadline && capturer.failure().empty() && !agent.wait_for(0ms)) {
      if (const std::optional<Capture> capture = capturer.take()) {
        check_capture(*capture, tally);
        continue;
      }
      const bool ready = std::filesystem::exists(server() / "running") &&
                         (published_patches == 0 ? polling()
                                                 : file_or_empty(settings_file()) == settings_text(published_patches) &&
                                                       !std::filesystem::exists(journal_file()));
      if (ready && published_patches + 1 < kPatchTimes.size()) {
        publish_patch(++published_patches);
      } else if (ready) {
        finished = true;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    EXPECT_TRUE(finished) << "the agent did not get through patch " << kPatchTimes[published_patches] << "\n"
                          << control_log() << agent_log();
    const std::vector<std::string> problems = check_done(tree());
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    capturer.drain();
    agent.stop(SIGTERM);
    capturer.join();
    EXPECT_EQ(capturer.failure(), "");
    while (const std::optional<Capture> capture = capturer.take()) check_capture(*capture, tally);
    for (std::size_t moment = 0; moment < kMoments; ++moment) {
      tally.stops[moment] = capturer.stops(static_cast<Moment>(moment));
    }
    return finished;
  }

  // An agent started on each kept copy, all at once, each on a loop device of its own: after a
  // power cut the disk may come back under another device number than the one the journal was
  // written on (numbers are given at boot). Returns how many were started.
  std::size_t start_agents_on_copies(const Tally& tally) {
    live_mount_.reset();
    live_device_.reset();
    std::vector<AgentOnCopy> recoveries;
    for (const auto& [state, copy] : tally.kept) recoveries.emplace_back(state, copy.image, std::nullopt);
    for (AgentOnCopy& recovery : recoveries) recovery.start();
    const bool all_done = wait_until(
        [&] {
          return std::all_of(recoveries.begin(), recoveries.end(),
                             [this](const AgentOnCopy& recovery) { return done_at(recovery.root()); });
        },
        150s);
    EXPECT_TRUE(all_done) << "an agent started on a copy did not finish";
    for (AgentOnCopy& recovery : recoveries) {
      recovery.stop();
      const std::vector<std::string> problems = check_done(recovery.root());
      EXPECT_TRUE(problems.empty()) << "the agent started on a copy of " << recovery.phase() << ": "
                                    << ::testing::PrintToString(problems) << "\n"
                                    << file_or_empty(recovery.root() / "VandrelAgent" / "logs" / "vandrel_agent.log");
    }
    return recoveries.size();
  }

  std::filesystem::path journal_file() const { return tree() / "VandrelAgent" / "patch_state"; }

  std::vector<ModelFile> models_;
  std::vector<PatchedFile> patched_;
  std::string settings_prefix_;
  std::unique_ptr<PrivateMount> ram_;
  std::filesystem::path live_image_;
  std::unique_ptr<LoopDevice> live_device_;
  std::unique_ptr<PrivateMount> live_mount_;
};

TEST_F(PowerCutTest, EveryInstantOfAModelSyncAndOfTwoPatchesLeavesWholeFilesThatTheNextProcessCompletes) {
  const auto began = Clock::now();
  publish_models();
  plan_patches();
  const auto sim = start_main_sim();
  const std::string settings = read_file(settings_file());
  settings_prefix_ = settings.substr(0, settings.find("PATCH_UNIXTIME = 100\n"));
  move_tree_onto_the_disk();
  if (HasFatalFailure()) return;

  Tally tally;
  if (!run_and_capture(tally)) return;
  const auto live_run_ended = Clock::now();
  const std::size_t started = start_agents_on_copies(tally);

  // Each phase was caught at least once: a capture that never saw one would check nothing there.
  for (const char* expected :
       {"first-run model sync: before the first batch", "first-run model sync: between batches",
        "first-run model sync: every batch placed", "patch 200: staging", "patch 200: sealed, swapping",
        "patch 200: swapped, completing", "patch 200: done", "patch 300: staging", "patch 300: sealed, swapping",
        "patch 300: swapped, completing", "patch 300: done"}) {
    EXPECT_GT(tally.by_phase[expected], 0U) << "no copy caught " << expected;
  }

  std::ostringstream report;
  const std::size_t copies = std::accumulate(tally.copies.begin(), tally.copies.end(), std::size_t{0});
  report << "power cut: " << std::accumulate(tally.stops.begin(), tally.stops.end(), std::size_t{0})
         << " instants (a stop of the agent at each pause of the shim, and every " << kTimerStep.count()
         << " ms besides); " << copies
         << " distinct disk contents copied, repaired (e2fsck -f -p), mounted and checked, " << tally.failed
         << " of them failing\n";
  for (std::size_t moment = 0; moment < kMoments; ++moment) {
    report << "  " << kMomentNames[moment] << ": " << tally.stops[moment] << " instants, " << tally.copies[moment]
           << " copies\n";
  }
  report << "  copies of a content the disk reached outside any sync: " << tally.outside_syncs.size();
  for (const std::string& copy : tally.outside_syncs) report << ", copy " << copy;
  report << "\n  copies by phase:\n";
  for (const std::string& phase : tally.phase_order) report << "    " << phase << ": " << tally.by_phase[phase] << "\n";
  report << "  e2fsck took " << std::chrono::duration_cast<std::chrono::seconds>(tally.repairing).count()
         << " s in all, the checks of the mounted copies "
         << std::chrono::duration_cast<std::chrono::seconds>(tally.checking).count() << " s\n";
  report << "  agent started on " << started << " copies, the latest of each state the journal went through:\n";
  for (const auto& [state, copy] : tally.kept) report << "    " << state << "\n";
  report << "  live run " << std::chrono::duration_cast<std::chrono::seconds>(live_run_ended - began).count()
         << " s, with the starts on copies "
         << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count() << " s\n";
  std::cout << report.str();
}

}  // namespace
}  // namespace vandrel::testing
