#include "local/agent_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/regular_file.h"
#include "base/safe_text.h"
#include "base/system_error.h"
#include "base/whole_file.h"
#include "local/file_io.h"
#include "local/text_file.h"

namespace vandrel::local {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// The first local midnight strictly after `t`. mktime normalises the day after the last of the
// month and places midnight correctly on days that change to or from daylight-saving time.
TimePoint next_local_midnight(TimePoint t) {
  std::tm tm = local_tm(std::chrono::system_clock::to_time_t(t));
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string local_date(TimePoint t) {
  const std::tm tm = local_tm(std::chrono::system_clock::to_time_t(t));
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

bool is_rotated_name(std::string_view name) {
  const std::string_view prefix = "vandrel_agent.log.";
  if (name.size() != prefix.size() + 10 || !name.starts_with(prefix)) return false;
  const std::string_view date = name.substr(prefix.size());
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

void report(std::string_view what) {
  // Standard error is the last place left to say that the log failed; if even that write fails
  // there is nobody left to tell.
  std::string line = "vandrel_agent: ";
  line.append(what).push_back('\n');
  // Standard error may be a pipe whose reader has gone (a restarted journal). The write must then
  // merely fail, whatever the process does with SIGPIPE: the signal is held back for this thread
  // around it, and one that the write raised is taken before it is let through again.
  sigset_t pipe_signal;
  sigset_t before;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  const bool held = ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before) == 0;
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  if (held) {
    if (written < 0 && errno == EPIPE && ::sigismember(&before, SIGPIPE) == 0) {
      const timespec no_wait{};
      while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
}

// Adds the live file's records to an already existing rotated file of the same day (after the
// clock was set back, say), so that neither day's records are lost, then removes the live file.
// The records go across a piece at a time: a live file of any size costs one buffer.
void merge_into(const std::filesystem::path& live, const std::filesystem::path& rotated) {
  std::string why;
  const base::UniqueFd in = base::open_regular_file(live, O_RDONLY, why);
  if (!in) throw std::runtime_error("cannot open " + live.string() + ": " + why);
  const base::UniqueFd out = base::open_regular_file(rotated, O_WRONLY | O_APPEND | O_NOFOLLOW, why);
  if (!out) throw std::runtime_error("cannot open " + rotated.string() + ": " + why);
  std::vector<char> buffer(std::size_t{64} * 1024);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(base::errno_text("cannot read", live, errno));
    }
    if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      throw std::runtime_error(base::errno_text("cannot write", rotated, errno));
    }
  }
  if (::unlink(live.c_str()) != 0) throw std::runtime_error(base::errno_text("cannot remove", live, errno));
}

void remove_oldest_rotated(const std::filesystem::path& folder, std::size_t keep) {
  std::vector<std::string> rotated;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (is_rotated_name(name)) rotated.push_back(std::move(name));
  }
  std::sort(rotated.begin(), rotated.end());  // the date in the name sorts as text
  // Oldest first, past any that cannot be removed, until no more than `keep` are left.
  std::size_t left = rotated.size();
  std::string failures;
  for (std::size_t i = 0; i < rotated.size() && left > keep; ++i) {
    std::error_code error;
    if (std::filesystem::remove(folder / rotated[i], error)) {
      --left;
    } else if (error) {
      failures += (failures.empty() ? "" : "; ") + base::errno_text("cannot remove", folder / rotated[i], error.value());
    }
  }
  if (!failures.empty()) throw std::runtime_error(failures);
}

}  // namespace

LogLevel read_log_threshold(const std::filesystem::path& config_file) {
  return log_threshold_from(base::read_whole_file(config_file), config_file.string());
}

LogLevel log_threshold_from(std::string_view config_text, const std::string& source) {
  LineReader lines(config_text, source);
  while (const auto line = lines.next()) {
    if (line->text.find("LOG_LEVEL = ") == std::string_view::npos) continue;
    if (line->text.find("INFO") != std::string_view::npos) return LogLevel::info;
    if (line->text.find("DEBUG") != std::string_view::npos) return LogLevel::debug;
    return LogLevel::error;
  }
  return LogLevel::warning;
}

std::string format_record(TimePoint when, LogLevel level, std::string_view message) {
  std::string line;
  line.reserve(48 + message.size() + 1);
  append_record(line, when, level, message);
  return line;
}

[[gnu::hot]] void append_record(std::string& line, TimePoint when, LogLevel level, std::string_view message) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  const auto whole_seconds = floor<seconds>(since_epoch);
  const auto millis = static_cast<int>(duration_cast<milliseconds>(since_epoch - whole_seconds).count());

  // Records come many to a second while files arrive, and one a second while the agent polls: the
  // local date, hour and minute are worked out once a minute, and only the seconds after that.
  // Local time changes its offset from UTC only at the start of one of its minutes (true of every
  // zone of the time zone database), so a minute's text holds for all of its 60 seconds.
  struct Minute {
    std::time_t start = 0;  // the minute's first second
    bool known = false;
    char text[80] = {};     // "YYYY-MM-DD HH:MM:"
  };
  thread_local Minute minute;
  const auto now = static_cast<std::time_t>(whole_seconds.count());
  if (!minute.known || now < minute.start || now - minute.start >= 60) {
    const std::tm tm = local_tm(now);
    std::snprintf(minute.text, sizeof minute.text, "%04d-%02d-%02d %02d:%02d:", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
    minute.start = now - std::min(tm.tm_sec, 59);
    minute.known = true;
  }
  const auto second = static_cast<int>(now - minute.start);

  line.append(minute.text);
  line.push_back(static_cast<char>('0' + second / 10));
  line.push_back(static_cast<char>('0' + second % 10));
  line.push_back(',');
  line.push_back(static_cast<char>('0' + millis / 100));
  line.push_back(static_cast<char>('0' + millis / 10 % 10));
  line.push_back(static_cast<char>('0' + millis % 10));
  line.push_back(' ');
  line.append(AgentLog::kLoggerName);  // wider than its 12-character field: no padding
  line.append(level == LogLevel::error ? " ERROR    " : level == LogLevel::info ? " INFO     "
              : level == LogLevel::debug ? " DEBUG    " : " WARNING  ");
  // A message can carry text from a peer: a line break in it would split the record or forge a
  // new one, and control characters would drive the terminal of whoever reads the log.
  base::append_escaped(line, message);
  line.push_back('\n');
}

AgentLog::AgentLog(std::filesystem::path logs_folder, const std::filesystem::path& config_file, Clock clock)
    : folder_(std::move(logs_folder)), live_path_(folder_ / kFileName), clock_(std::move(clock)) {
  struct stat existing {};
  const bool existed = ::stat(live_path_.c_str(), &existing) == 0;
  const std::string why = open_live_file();
  if (!file_) throw std::runtime_error("cannot open the agent log " + live_path_.string() + ": " + why);
  const TimePoint start =
      existed ? std::chrono::system_clock::from_time_t(existing.st_mtim.tv_sec) +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::nanoseconds(existing.st_mtim.tv_nsec))
              : clock_();
  next_rotation_ = next_local_midnight(start);
  threshold_ = read_log_threshold(config_file);
}

std::string AgentLog::open_live_file() {
  std::string why;
  file_ = base::open_regular_file(live_path_, O_WRONLY | O_APPEND | O_CREAT, why);
  return why;
}

[[gnu::hot]] void AgentLog::write(LogLevel level, std::string_view message) {
  if (static_cast<int>(level) < static_cast<int>(threshold_)) return;
  const TimePoint now = clock_();
  if (now >= next_rotation_) {
    // Records made before the midnight belong to the day that ended.
    flush();
    rotate(now);
  }
  if (pending_.empty()) pending_since_ = now;
  append_record(pending_, now, level, message);
  ++pending_records_;
  const bool held = holds_ > 0 && static_cast<int>(level) < static_cast<int>(LogLevel::warning) &&
                    pending_.size() < kMostHeldBytes && now >= pending_since_ && now - pending_since_ < kMostHeldTime;
  if (!held) flush();
}

[[gnu::hot]] void AgentLog::flush() {
  if (pending_.empty()) return;
  // The records whose line end did not reach the file, from `from` on.
  const auto lost = [this](std::size_t from) {
    const auto records = std::count(pending_.begin() + static_cast<std::ptrdiff_t>(from), pending_.end(), '\n');
    return records == 1 ? std::string("record lost") : std::to_string(records) + " records lost";
  };
  pending_records_ = 0;
  if (!file_) {
    const std::string why = open_live_file();
    if (!file_) {
      report(lost(0) + ", cannot open " + live_path_.string() + ": " + why);
      pending_.clear();
      return;
    }
  }
  // A record that a full disk cut short left its line open: the next one starts a line of its own.
  const bool break_first = line_open_;
  if (break_first) pending_.insert(pending_.begin(), '\n');
  std::size_t written = 0;
  if (write_all(file_.get(), pending_, &written)) {
    line_open_ = false;
  } else {
    const int error = errno;
    if (written > 0) line_open_ = pending_[written - 1] != '\n';
    report(base::errno_text(lost(std::max<std::size_t>(written, break_first ? 1 : 0)) + ", cannot write", live_path_,
                            error));
  }
  // The buffer keeps its room for the records to come.
  pending_.clear();
}

void AgentLog::rotate(TimePoint now) {
  // The next boundary is fixed first, so that a rotation that fails is tried again at the next
  // midnight and not at every record in between.
  const TimePoint boundary = next_rotation_;
  next_rotation_ = next_local_midnight(now);
  const std::filesystem::path rotated =
      folder_ / (std::string(kFileName) + "." + local_date(boundary - std::chrono::seconds(1)));
  file_.reset();
  try {
    struct stat st {};
    if (::lstat(rotated.c_str(), &st) == 0) {
      merge_into(live_path_, rotated);
    } else if (::rename(live_path_.c_str(), rotated.c_str()) != 0) {
      throw std::runtime_error(base::errno_text("cannot rename the agent log to", rotated, errno));
    }
    line_open_ = false;  // the live file starts anew
    remove_oldest_rotated(folder_, kRotatedFilesKept);
  } catch (const std::exception& e) {
    // The live file goes on (reopened below) and keeps the records; only the rotation is lost.
    report(std::string("agent log rotation failed: ") + e.what());
  }
  open_live_file();
}

}  // namespace vandrel::local
