// The agent log: one UTF-8 file, one line per record, rotated at local midnight.
//
// Records look like "2024-03-09 14:02:03,042 [VandrelAgent] INFO     message". The threshold comes
// from the first "LOG_LEVEL = " line of the agent config file. At the first record on or after a
// local midnight the live file is renamed to vandrel_agent.log.YYYY-MM-DD (the day that ended) and
// at most 30 such files are kept. Writing never throws: a record that cannot be written is lost
// and reported on standard error. Only building the log throws. One thread uses it.
//
// Each record is written at once, except while a Hold stands: then records below warning level
// are gathered and written together, one write for many: with the first record made a second or
// more after the oldest gathered (there is no timer), when 64 KiB are gathered, with the next
// warning or error, at flush(), before a rotation, and when the last Hold ends. Records keep the
// time they were made, and their order.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace vandrel::local {

using Clock = std::function<std::chrono::system_clock::time_point()>;

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

class AgentLog {
 public:
  static constexpr std::string_view kLoggerName = "[VandrelAgent]";
  static constexpr std::string_view kFileName = "vandrel_agent.log";
  static constexpr std::size_t kRotatedFilesKept = 30;

  // Opens (or creates) `logs_folder`/vandrel_agent.log for appending, then reads the threshold
  // from `config_file`. Throws std::runtime_error when the folder is missing, the log file cannot
  // be opened, or the config file is missing, unreadable or not valid UTF-8.
  AgentLog(std::filesystem::path logs_folder, const std::filesystem::path& config_file, Clock clock);
  AgentLog(AgentLog&&) = default;
  AgentLog& operator=(AgentLog&&) = default;
  AgentLog(const AgentLog&) = delete;
  AgentLog& operator=(const AgentLog&) = delete;
  ~AgentLog() = default;

  static constexpr std::chrono::seconds kMostHeldTime{1};
  static constexpr std::size_t kMostHeldBytes = std::size_t{64} * 1024;

  // Gathers records while it stands (holds nest); the records go out when the last one ends.
  class Hold {
   public:
    explicit Hold(AgentLog& log) : log_(log) { ++log_.holds_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (--log_.holds_ == 0) {
        log_.flush();
        log_.pending_.shrink_to_fit();  // no room kept for records that come one at a time
      }
    }

   private:
    AgentLog& log_;
  };

  void info(std::string_view message) { write(LogLevel::info, message); }
  void error(std::string_view message) { write(LogLevel::error, message); }
  void write(LogLevel level, std::string_view message);

  // Writes the records gathered so far.
  void flush();
  // How many records are gathered and not yet written.
  std::size_t held_records() const { return pending_records_; }

  LogLevel threshold() const { return threshold_; }

 private:
  void rotate(std::chrono::system_clock::time_point now);
  // Opens the live file (a regular file only); says why when it cannot.
  std::string open_live_file();

  std::filesystem::path folder_;
  std::filesystem::path live_path_;
  Clock clock_;
  base::UniqueFd file_;
  LogLevel threshold_ = LogLevel::warning;
  // The last record was cut short by a failed write: its line has no end yet.
  bool line_open_ = false;
  std::chrono::system_clock::time_point next_rotation_;
  // Records formatted and not yet written, and when the first of them was made.
  std::string pending_;
  std::chrono::system_clock::time_point pending_since_;
  std::size_t pending_records_ = 0;
  int holds_ = 0;
};

// The threshold chosen by the first line of `config_file` that holds "LOG_LEVEL = ".
LogLevel read_log_threshold(const std::filesystem::path& config_file);

// The same for the config file's content: info when that line holds "INFO", else debug when it
// holds "DEBUG", else error; warning when no line holds the key. Only the lines up to that one are
// read; one of them that is not UTF-8 throws InvalidText naming `source`.
LogLevel log_threshold_from(std::string_view config_text, const std::string& source);

// One record as it stands in the file, line feed included.
std::string format_record(std::chrono::system_clock::time_point when, LogLevel level,
                          std::string_view message);

// The same, added to the end of `out`.
void append_record(std::string& out, std::chrono::system_clock::time_point when, LogLevel level,
                   std::string_view message);

}  // namespace vandrel::local
