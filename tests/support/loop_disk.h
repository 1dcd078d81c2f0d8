// A disk for tests that cut the power: a file system image attached to a loop device, the device's
// write counters, copies of the image as the device has written it, and the kernel's background
// writeback held off so that nothing reaches the device but what a program makes durable.
//
// The loop device writes into its image file, so the file holds exactly what the device has
// written so far; a copy taken while no write is in flight is the device's content at that
// instant, which is what a power cut then would leave (see power_cut_test.cc). Each object undoes
// what it did when it goes. Needs root; each class's available() tells whether it works here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace vandrel::testing {

// What a block device has done to its content so far (its statistics in /sys/block): a write or
// a discard completed since changes the content, and nothing else does.
struct WriteCounters {
  std::uint64_t writes = 0;
  std::uint64_t sectors_written = 0;
  std::uint64_t discards = 0;

  bool operator==(const WriteCounters&) const = default;
};

class LoopDevice {
 public:
  // Whether loop devices can be had here (/dev/loop-control opens).
  static bool available();

  // Attaches `image` read-write to a free loop device. The kernel detaches it once this object
  // has gone and nothing has it mounted.
  explicit LoopDevice(const std::filesystem::path& image);
  // The same on the loop device of that number, which must be free or become free within a few
  // seconds (the kernel detaches a device a moment after its last user has gone).
  LoopDevice(const std::filesystem::path& image, int number);
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice() = default;

  int number() const { return number_; }
  std::filesystem::path path() const { return "/dev/loop" + std::to_string(number_); }
  WriteCounters written() const;
  // Writes sent to the image file and not yet completed.
  std::uint64_t writes_in_flight() const;

 private:
  // Whether `image` could be attached to the device of `number` (false: it was taken).
  bool attach(const std::filesystem::path& image, int backing, int number);
  std::filesystem::path sysfs(const char* name) const;

  int number_ = -1;
  base::UniqueFd device_;
};

// The kernel's background writeback held off for the whole machine while the object lives: no
// periodic flush (vm.dirty_writeback_centisecs 0) and dirty-page limits far above what a test
// writes, so that a file system's dirty data reaches its device only through an explicit sync.
// The settings are put back as they were when the object goes. One hold at a time on a machine:
// a second one (another test process) waits for the first to end, so that each puts back what it
// found.
class WritebackHold {
 public:
  // Whether /proc/sys/vm can be written here.
  static bool available();

  WritebackHold();
  WritebackHold(const WritebackHold&) = delete;
  WritebackHold& operator=(const WritebackHold&) = delete;
  ~WritebackHold();

 private:
  struct Saved {
    std::string name;
    std::string value;
  };
  base::UniqueFd lock_;
  std::vector<Saved> saved_;
};

// The whole text of a file of the kernel's (/proc, /sys), which tells its size only by its end;
// empty when it cannot be read (a process that has ended, say).
std::string read_kernel_file(const std::filesystem::path& path);

// Copies `from` to a new file `to` with the same holes: only the ranges that hold data are read
// and written, so a large image that is mostly empty copies quickly and takes little room.
void copy_sparse(const std::filesystem::path& from, const std::filesystem::path& to);

// A program run to its end, its standard output and error together.
struct ProgramRun {
  bool exited = false;  // false: it was killed by a signal, or could not be started
  int code = 0;         // the exit status, or the signal that ended it
  std::string output;
};
ProgramRun run_program(const std::vector<std::string>& argv);

}  // namespace vandrel::testing
