/*
 * Gives tests a block device backed by an image file and a say in when the kernel writes cached
 * data to it. LoopDevice attaches the image and reads the device's write counters from sysfs.
 * WritebackHold changes machine-wide settings under a lock, so that dirty data is not written out
 * on a timer, and restores them when it ends. copy_sparse() copies an image without filling its
 * holes, and run_program() runs a tool and collects what it prints. Most failures are thrown with
 * the errno text.
 */
#include "support/loop_disk.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/system_error.h"

namespace vandrel::testing {
namespace {

// The default takes errno at the moment of the call, so nothing that may change errno should run
// between the failed call and this one. Pass `error` where errno does not hold the cause.
[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, int error = errno) {
  throw std::runtime_error(base::errno_text(what, path, error));
}

constexpr char kLoopControl[] = "/dev/loop-control";
constexpr char kVmSettings[] = "/proc/sys/vm/";
// Taken by each hold for its life; the lock goes with the descriptor.
constexpr char kHoldLock[] = "/tmp/vandrel-writeback-hold.lock";
// Far above what a test dirties, and below the machine's memory, so that the kernel never
// starts writing back by itself and never throttles a writer.
constexpr char kDirtyBytes[] = "8589934592";
// Half of kDirtyBytes, 4 GiB against 8 GiB, since the background threshold has to stay below the
// limit.
constexpr char kDirtyBackgroundBytes[] = "4294967296";

// Extracting one word drops the trailing newline. A file that cannot be opened reads as empty text
// and so ends in the throw.
std::string read_setting(const std::string& name) {
  std::istringstream in(read_kernel_file(kVmSettings + name));
  std::string value;
  if (!(in >> value)) throw std::runtime_error("cannot read " + std::string(kVmSettings) + name);
  return value;
}

// The value goes out in a single write, because the kernel takes each write to such a file as a
// whole setting; a short write counts as failure.
void write_setting(const std::string& name, const std::string& value) {
  const std::filesystem::path path = kVmSettings + name;
  const base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!out) fail("cannot open", path);
  if (::write(out.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) fail("cannot set", path);
}

// Reads up to the first thing that is not a number. The result is never empty, but callers must
// check that it has the fields they index.
std::vector<std::uint64_t> numbers_in(const std::filesystem::path& path) {
  std::istringstream in(read_kernel_file(path));
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t number = 0; in >> number;) numbers.push_back(number);
  if (numbers.empty()) throw std::runtime_error("cannot read " + path.string());
  return numbers;
}

}  // namespace

// Reads until end of file instead of asking for the size first, as files under /proc report a size
// of 0. A file that cannot be opened gives empty text, and a read error gives what was read so
// far.
std::string read_kernel_file(const std::filesystem::path& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file) return text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// Opens the control device just as the constructor does, so missing permission counts as
// unavailable, not only a missing device.
bool LoopDevice::available() {
  const base::UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
  return static_cast<bool>(control);
}

LoopDevice::LoopDevice(const std::filesystem::path& image) {
  const base::UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
  if (!control) fail("cannot open", kLoopControl);
  const base::UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing) fail("cannot open", image);
  // Another program may take the free device between the question and the attach: then another.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) fail("no free loop device for", image);
    // `backing` closes on return; an attached device holds its own reference to the image.
    if (attach(image, backing.get(), number)) return;
  }
  fail("no free loop device for", image, EBUSY);
}

// Wants one particular device, so a busy one is waited for rather than passed over: an attempt
// every 10 ms, for about 10 seconds.
LoopDevice::LoopDevice(const std::filesystem::path& image, int number) {
  const base::UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!backing) fail("cannot open", image);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!attach(image, backing.get(), number)) {
    if (std::chrono::steady_clock::now() > deadline) {
      fail("loop device " + std::to_string(number) + " stays busy for", image, EBUSY);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns false only when the device is busy, which callers answer by trying again; other errors
// throw. number_ and device_ change only on success, so a failed attempt leaves the object as it
// was.
bool LoopDevice::attach(const std::filesystem::path& image, int backing, int number) {
  const std::filesystem::path device_path = "/dev/loop" + std::to_string(number);
  base::UniqueFd device(::open(device_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!device) fail("cannot open", device_path);
  // Zeroed on purpose: offset 0 and size limit 0 expose the whole image.
  loop_config config{};
  config.fd = static_cast<__u32>(backing);
  // Detached by the kernel at its last close once unmounted: nothing stays attached after the test.
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  // copy() adds no terminator. Stopping one byte short of the zeroed field keeps a final NUL, and
  // a longer path is cut.
  image.string().copy(reinterpret_cast<char*>(config.info.lo_file_name), LO_NAME_SIZE - 1);
  if (::ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) {
    if (errno == EBUSY) return false;
    fail("cannot attach a loop device to", image);
  }
  number_ = number;
  // The descriptor must stay open: with autoclear, closing the last one on an unmounted device
  // detaches the image.
  device_ = std::move(device);
  return true;
}

std::filesystem::path LoopDevice::sysfs(const char* name) const {
  return std::filesystem::path("/sys/block/loop" + std::to_string(number_)) / name;
}

WriteCounters LoopDevice::written() const {
  // Fields of the block layer's statistics: 4 writes completed, 6 sectors written, 11 discards completed.
  const std::vector<std::uint64_t> fields = numbers_in(sysfs("stat"));
  constexpr std::size_t kDiscardsField = 11;
  // Index 11 needs at least 12 numbers, and kernels without discard statistics print fewer.
  if (fields.size() <= kDiscardsField) throw std::runtime_error("short statistics in " + sysfs("stat").string());
  return WriteCounters{fields[4], fields[6], fields[kDiscardsField]};
}

std::uint64_t LoopDevice::writes_in_flight() const {
  const std::vector<std::uint64_t> fields = numbers_in(sysfs("inflight"));  // reads, writes
  if (fields.size() != 2) throw std::runtime_error("unexpected " + sysfs("inflight").string());
  return fields[1];
}

bool WritebackHold::available() { return ::access("/proc/sys/vm/dirty_writeback_centisecs", W_OK) == 0; }

// The settings belong to the whole machine, so a second hold waits here until the first is gone
// and then saves the real values, not the raised ones. Each hold opens the lock file anew, so two
// in one thread would wait forever.
WritebackHold::WritebackHold() : lock_(::open(kHoldLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
  if (!lock_) fail("cannot open", kHoldLock);
  while (::flock(lock_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) fail("cannot lock", kHoldLock);
  }
  // All five are read before the first write, because setting dirty_bytes makes the kernel zero
  // dirty_ratio, and likewise for the background pair.
  for (const char* name : {"dirty_writeback_centisecs", "dirty_bytes", "dirty_ratio", "dirty_background_bytes",
                           "dirty_background_ratio"}) {
    saved_.push_back({name, read_setting(name)});
  }
  // Each limit before its background threshold, so that the background one is never the larger.
  write_setting("dirty_bytes", kDirtyBytes);
  write_setting("dirty_background_bytes", kDirtyBackgroundBytes);
  // An interval of 0 switches the periodic writeback off.
  write_setting("dirty_writeback_centisecs", "0");
}

// Runs while lock_ is still held, since members are destroyed after this body; the next hold
// therefore sees the restored values.
WritebackHold::~WritebackHold() {
  // A limit is a ratio or a number of bytes (the other reads 0); setting one clears the other.
  const auto value_of = [this](const std::string& name) {
    for (const Saved& setting : saved_) {
      if (setting.name == name) return setting.value;
    }
    return std::string("0");
  };
  try {
    write_setting("dirty_writeback_centisecs", value_of("dirty_writeback_centisecs"));
    for (const std::string limit : {"dirty", "dirty_background"}) {
      // Only the form that was in use is written. With dirty_bytes saved as 0 and dirty_ratio as
      // 20, writing the ratio of 20 also clears the raised byte limit.
      if (value_of(limit + "_bytes") != "0") {
        write_setting(limit + "_bytes", value_of(limit + "_bytes"));
      } else {
        write_setting(limit + "_ratio", value_of(limit + "_ratio"));
      }
    }
  } catch (const std::exception& failure) {
    // Said rather than thrown from a destructor; the test has failed or will.
    std::fprintf(stderr, "cannot put the writeback settings back: %s\n", failure.what());
  }
}

// The target must not exist yet. It gets its full size first, so ranges that are never written
// stay holes and read as zeros. For a 10 MiB image with data only from 4 to 5 MiB, the first pass
// finds 4 and 5, copies that 1 MiB, and the next search from 5 ends with ENXIO.
void copy_sparse(const std::filesystem::path& from, const std::filesystem::path& to) {
  const base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) fail("cannot open", from);
  const base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) fail("cannot create", to);
  const off_t size = ::lseek(in.get(), 0, SEEK_END);
  if (size < 0 || ::ftruncate(out.get(), size) != 0) fail("cannot size", to);
  std::vector<char> buffer(std::size_t{1} << 20);
  for (off_t at = 0; at < size;) {
    const off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole to the end
      fail("cannot find the data of", from);
    }
    // The end of the file counts as a hole, so data that reaches the end still gets a bound.
    const off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) fail("cannot find the holes of", from);
    for (off_t offset = data; offset < hole;) {
      const auto wanted = static_cast<std::size_t>(std::min<off_t>(hole - offset, static_cast<off_t>(buffer.size())));
      const ssize_t got = ::pread(in.get(), buffer.data(), wanted, offset);
      // Reading nothing inside a data range means the file became shorter; that sets no errno,
      // hence EIO.
      if (got <= 0) fail("cannot read", from, got == 0 ? EIO : errno);
      if (::pwrite(out.get(), buffer.data(), static_cast<std::size_t>(got), offset) != got) fail("cannot write", to);
      offset += got;
    }
    at = hole;
  }
}

// argv needs at least one word, and the first must be a path to the program, since posix_spawn
// does not search PATH. Standard output and standard error share one pipe, so their text arrives
// mixed in the order written.
ProgramRun run_program(const std::vector<std::string>& argv) {
  std::array<int, 2> pipe_ends{};
  // Close-on-exec keeps both original ends out of the program; the copies made by dup2 lose the
  // flag and stay open.
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) fail("cannot make a pipe for", argv.at(0));
  base::UniqueFd reader(pipe_ends[0]);
  base::UniqueFd writer(pipe_ends[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, writer.get(), STDERR_FILENO);
  // posix_spawn takes pointers to non-const text, so the words are copied; the pointers stay valid
  // as long as `words` is unchanged.
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or the loop below would never see end of
  // file.
  writer.reset();
  ProgramRun run;
  // A program that cannot be started is reported through the output, not thrown.
  if (spawned != 0) {
    run.output = base::errno_text("cannot start", argv.at(0), spawned);
    return run;
  }
  std::array<char, 4096> chunk{};
  // Output is drained before waitpid: a program that filled the pipe would otherwise block while
  // this side waited for it to end.
  for (;;) {
    const ssize_t got = ::read(reader.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(chunk.data(), static_cast<std::size_t>(got));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("cannot wait for", argv.at(0));
  }
  run.exited = WIFEXITED(status);
  // Holds the exit status or, when `exited` is false, the signal that ended the program: 9 after
  // SIGKILL.
  run.code = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return run;
}

}  // namespace vandrel::testing
