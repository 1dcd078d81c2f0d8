#include "local/agent_log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "base/unique_fd.h"
#include "support/fake_clock.h"
#include "support/file_size_limit.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace vandrel::local {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FileSizeLimit;
using testing::local_time;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class AgentLogTest : public ::testing::Test {
 protected:
  // A live file that no record fits into any more: it is made as long as the file size limit
  // that the caller then sets (kFullLogSize; sparse, so it costs nothing), while the other files
  // of the test (captured standard error) stay well below it.
  static constexpr std::size_t kFullLogSize = std::size_t{1} << 20;
  void fill_live() const {
    write_file(live(), "");
    std::filesystem::resize_file(live(), kFullLogSize);
  }

  AgentLogTest() { std::filesystem::create_directories(logs()); }

  std::filesystem::path logs() const { return dir_.path() / "logs"; }
  std::filesystem::path live() const { return logs() / "vandrel_agent.log"; }
  std::filesystem::path config() const { return dir_.path() / "config.py"; }
  AgentLog build(std::string_view config_text = "LOG_LEVEL = INFO\n") {
    write_file(config(), config_text);
    return AgentLog(logs(), config(), clock_.as_clock());
  }
  std::set<std::string> files_in_logs() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(logs())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  // Rotated files of the given days of January 2024.
  void lay_rotated_january(int first_day, int last_day) const {
    for (int day = first_day; day <= last_day; ++day) {
      char name[64];
      std::snprintf(name, sizeof name, "vandrel_agent.log.2024-01-%02d", day);
      write_file(logs() / name, "old\n");
    }
  }
  static void set_mtime(const std::filesystem::path& path, testing::TimePoint t) {
    const timespec times[2] = {{std::chrono::system_clock::to_time_t(t), 0},
                               {std::chrono::system_clock::to_time_t(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  TempDir dir_;
  FakeClock clock_{local_time(2024, 3, 9, 14, 2, 3, 42)};
};

TEST_F(AgentLogTest, RecordLayoutPutsLevelAt40thAndMessageAt49thCharacter) {
  auto log = build();
  clock_.advance(999us);  // the fraction is cut, not rounded
  log.info("get main vandrel: ");
  log.error("boom");
  const std::string expected =
      "2024-03-09 14:02:03,042 [VandrelAgent] INFO     get main vandrel: \n"
      "2024-03-09 14:02:03,042 [VandrelAgent] ERROR    boom\n";
  EXPECT_EQ(read_file(live()), expected);
  const std::string text = read_file(live());
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first.substr(39, 4), "INFO");
  EXPECT_EQ(first.substr(48), "get main vandrel: ");
}

TEST_F(AgentLogTest, MillisecondsKeepLeadingZerosAndRecordsAppendToEarlierRuns) {
  write_file(live(), "earlier run\n");
  clock_.set(local_time(2024, 3, 9, 0, 0, 0, 7));
  auto log = build();
  log.error("x");
  EXPECT_EQ(read_file(live()), "earlier run\n2024-03-09 00:00:00,007 [VandrelAgent] ERROR    x\n");
}

TEST_F(AgentLogTest, LineFeedsAndCarriageReturnsInAMessageStayOnOneLine) {
  auto log = build();
  log.error("put_file_done\n2024-03-09 14:02:03,042 [VandrelAgent] INFO     forged\rtail");
  EXPECT_EQ(read_file(live()),
            "2024-03-09 14:02:03,042 [VandrelAgent] ERROR    put_file_done\\n2024-03-09 14:02:03,042 "
            "[VandrelAgent] INFO     forged\\rtail\n");
}

// The record's local date and time, worked out once a minute, is what the C library says for
// every second: across minutes, days, a clock set back, the changes to and from summer time, and
// in a zone whose offset is not a whole number of minutes.
TEST(AgentLogRecordTest, TheDateAndTimeAreLocalForEverySecondInEveryZone) {
  const char* const before = std::getenv("TZ");
  const std::string saved = before != nullptr ? before : "";
  const char* const zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "LMT-0:44:30", "NPT-5:45"};
  // 2024-03-31 00:58:00 UTC, two minutes before summer time starts in the second zone, and
  // 2024-10-27 00:58:00 UTC, two minutes before it ends.
  const std::time_t starts[] = {1711846680, 1729990680};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (const std::time_t start : starts) {
      std::vector<std::time_t> seconds;
      for (std::time_t t = start; t < start + 250; ++t) seconds.push_back(t);
      seconds.push_back(start + 30);  // the clock set back
      seconds.push_back(start + 86400 + 59);
      for (const std::time_t t : seconds) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
        const std::string line = format_record(std::chrono::system_clock::from_time_t(t), LogLevel::info, "x");
        ASSERT_EQ(line.substr(0, 19), expected) << t;
      }
    }
  }
  if (before != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(AgentLogRecordTest, EveryControlCharacterIsWrittenEscapedSoARecordIsOnePrintableLine) {
  const auto message_of = [](std::string_view message) {
    const std::string line = format_record(local_time(2024, 3, 9), LogLevel::error, message);
    return line.substr(48, line.size() - 49);
  };
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"plain text and other scripts", "caf\xc3\xa9 \xe2\x82\xac \\ 'q'", "caf\xc3\xa9 \xe2\x82\xac \\ 'q'"},
      {"tab", "a\tb", "a\\tb"},
      {"escape starting a colour sequence", "\x1b[31mred", "\\x1b[31mred"},
      {"NUL, bell and the other C0 controls", std::string("\0\a\x1f", 3), "\\x00\\x07\\x1f"},
      {"DEL", "\x7f", "\\x7f"},
      {"C1 controls", "\xc2\x80\xc2\x9b", "\\x80\\x9b"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      // What would make a terminal show the line otherwise than it is.
      {"bidirectional override and isolate", "a\xe2\x80\xae" "b\xe2\x81\xa6" "c", "a\\u202eb\\u2066c"},
      {"zero-width space and a tag character", "a\xe2\x80\x8b" "b\xf3\xa0\x80\x81", "a\\u200bb\\U000e0001"},
      {"bytes that are no UTF-8", "\xff\xc3", "\\xff\\xc3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(c.message), c.written) << c.name;
  }
}

TEST_F(AgentLogTest, ThresholdComesFromTheFirstLogLevelLine) {
  struct Case {
    const char* name;
    const char* config;
    LogLevel threshold;
  };
  const Case cases[] = {
      {"bare INFO", "LOG_LEVEL = INFO\n", LogLevel::info},
      {"quoted INFO", "LOG_LEVEL = 'INFO'\n", LogLevel::info},
      {"INFO as the end of a longer name", "LOG_LEVEL = logging.INFO\n", LogLevel::info},
      {"DEBUG", "LOG_LEVEL = DEBUG\n", LogLevel::debug},
      {"DEBUG with INFO in a comment", "LOG_LEVEL = DEBUG  # or INFO\n", LogLevel::info},
      {"WARNING", "LOG_LEVEL = WARNING\n", LogLevel::error},
      {"lower-case info", "LOG_LEVEL = info\n", LogLevel::error},
      {"no blanks around =", "LOG_LEVEL=INFO\n", LogLevel::warning},
      {"no such line", "OTHER = INFO\n", LogLevel::warning},
      {"empty file", "", LogLevel::warning},
      {"commented line first decides", "# LOG_LEVEL = ERROR\nLOG_LEVEL = INFO\n", LogLevel::error},
      {"carriage return line ends", "A = 1\rLOG_LEVEL = INFO\r", LogLevel::info},
      {"indented key", "    LOG_LEVEL = INFO", LogLevel::info},
      {"invalid text after the line is not read", "LOG_LEVEL = INFO\n\xFF\n", LogLevel::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build(c.config).threshold(), c.threshold) << c.name;
  }
}

TEST_F(AgentLogTest, ThresholdDecidesWhichRecordsAreWritten) {
  struct Case {
    const char* config;
    bool info_written;
  };
  const Case cases[] = {
      {"LOG_LEVEL = INFO\n", true},
      {"LOG_LEVEL = DEBUG\n", true},
      {"LOG_LEVEL = ERROR\n", false},
      {"nothing\n", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(live());
    auto log = build(c.config);
    log.info("progress");
    log.error("failure");
    const std::string text = read_file(live());
    EXPECT_EQ(text.find("INFO     progress") != std::string::npos, c.info_written) << c.config;
    EXPECT_NE(text.find("ERROR    failure"), std::string::npos) << c.config;
  }
}

TEST_F(AgentLogTest, BuildingFailsWithoutLogsFolderOrReadableConfig) {
  std::filesystem::remove_all(logs());
  write_file(config(), "LOG_LEVEL = INFO\n");
  EXPECT_THROW(AgentLog(logs(), config(), clock_.as_clock()), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(logs()));

  std::filesystem::create_directories(logs());
  std::filesystem::remove(config());
  EXPECT_THROW(AgentLog(logs(), config(), clock_.as_clock()), std::runtime_error);
  // The log file was opened before the config file was read: it exists, empty.
  ASSERT_TRUE(std::filesystem::exists(live()));
  EXPECT_EQ(read_file(live()), "");

  write_file(config(), "\xC0\xAF = 1\nLOG_LEVEL = INFO\n");
  EXPECT_THROW(AgentLog(logs(), config(), clock_.as_clock()), std::runtime_error);
  EXPECT_EQ(read_file(live()), "");

  // A FIFO or a folder in the config file's place fails at once, never holding the agent in open().
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    testing::lay_not_a_file(config(), fifo);
    try {
      const AgentLog built(logs(), config(), clock_.as_clock());
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read " + config().string() + ": not a regular file");
    }
  }
}

TEST_F(AgentLogTest, FirstRecordAfterMidnightRotatesIntoTheDayThatEnded) {
  auto log = build();
  log.info("before midnight");
  clock_.set(local_time(2024, 3, 9, 23, 59, 59, 999));
  log.info("last of the day");
  clock_.set(local_time(2024, 3, 10, 0, 0, 0, 0));
  log.info("after midnight");
  clock_.set(local_time(2024, 3, 10, 23, 0, 0, 0));
  log.info("same day");

  EXPECT_EQ(files_in_logs(), (std::set<std::string>{"vandrel_agent.log", "vandrel_agent.log.2024-03-09"}));
  const std::string rotated = read_file(logs() / "vandrel_agent.log.2024-03-09");
  EXPECT_NE(rotated.find("before midnight"), std::string::npos);
  EXPECT_NE(rotated.find("last of the day"), std::string::npos);
  EXPECT_EQ(rotated.find("after midnight"), std::string::npos);
  EXPECT_EQ(read_file(live()),
            "2024-03-10 00:00:00,000 [VandrelAgent] INFO     after midnight\n"
            "2024-03-10 23:00:00,000 [VandrelAgent] INFO     same day\n");
}

TEST_F(AgentLogTest, RestartAfterDaysOfStandstillNamesTheFileForItsLastWrite) {
  write_file(live(), "from the first of March\n");
  set_mtime(live(), local_time(2024, 3, 1, 18, 30));
  clock_.set(local_time(2024, 3, 5, 9, 0));
  auto log = build();
  // Records below the threshold start no rotation.
  write_file(config(), "LOG_LEVEL = ERROR\n");
  auto quiet = AgentLog(logs(), config(), clock_.as_clock());
  quiet.info("not written");
  EXPECT_EQ(files_in_logs(), (std::set<std::string>{"vandrel_agent.log"}));

  log.info("first record");
  EXPECT_EQ(files_in_logs(), (std::set<std::string>{"vandrel_agent.log", "vandrel_agent.log.2024-03-01"}));
  EXPECT_EQ(read_file(logs() / "vandrel_agent.log.2024-03-01"), "from the first of March\n");
  EXPECT_EQ(read_file(live()), "2024-03-05 09:00:00,000 [VandrelAgent] INFO     first record\n");

  // The next boundary is the midnight after the rotation, not a day after the old one.
  clock_.set(local_time(2024, 3, 5, 23, 59));
  log.info("still the fifth");
  EXPECT_EQ(files_in_logs().size(), 2u);
}

TEST_F(AgentLogTest, RotationKeepsThirtyDatedFilesAndRemovesTheEarliest) {
  lay_rotated_january(1, 30);
  write_file(logs() / "vandrel_agent.log.backup", "kept\n");
  write_file(logs() / "vandrel_agent.log.2024-1-1", "kept\n");
  clock_.set(local_time(2024, 3, 9, 12, 0));
  auto log = build();
  log.info("day one");
  clock_.set(local_time(2024, 3, 10, 1, 0));
  log.info("day two");

  const auto names = files_in_logs();
  EXPECT_EQ(names.size(), 33u);  // 30 dated, the live file and the two that do not match
  EXPECT_FALSE(names.contains("vandrel_agent.log.2024-01-01"));
  EXPECT_TRUE(names.contains("vandrel_agent.log.2024-01-02"));
  EXPECT_TRUE(names.contains("vandrel_agent.log.2024-03-09"));
  EXPECT_TRUE(names.contains("vandrel_agent.log.backup"));
  EXPECT_TRUE(names.contains("vandrel_agent.log.2024-1-1"));
}

TEST_F(AgentLogTest, PruningGoesOnPastADatedFileItCannotRemove) {
  // The earliest "file" is a folder with something in it: it cannot be removed, so the next
  // earliest go in its place until 30 are left.
  std::filesystem::create_directories(logs() / "vandrel_agent.log.2024-01-01" / "held");
  lay_rotated_january(2, 31);
  clock_.set(local_time(2024, 3, 9, 12, 0));
  auto log = build();
  log.info("day one");
  clock_.set(local_time(2024, 3, 10, 1, 0));
  ::testing::internal::CaptureStderr();
  log.info("day two");
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("cannot remove " + (logs() / "vandrel_agent.log.2024-01-01").string()), std::string::npos)
      << report;

  const auto names = files_in_logs();
  EXPECT_EQ(names.size(), 31u);  // 30 dated (the folder among them) and the live file
  EXPECT_TRUE(names.contains("vandrel_agent.log.2024-01-01"));
  EXPECT_FALSE(names.contains("vandrel_agent.log.2024-01-02"));
  EXPECT_FALSE(names.contains("vandrel_agent.log.2024-01-03"));
  EXPECT_TRUE(names.contains("vandrel_agent.log.2024-01-04"));
  EXPECT_TRUE(names.contains("vandrel_agent.log.2024-03-09"));
}

TEST_F(AgentLogTest, ARecordThatAFullDiskCutShortLeavesTheNextOnALineOfItsOwn) {
  if (!testing::PrivateMount::available()) GTEST_SKIP() << "needs root for private mounts";
  const testing::PrivateMount disk = testing::PrivateMount::small_disk(logs(), 16 * 4096);
  // The live file ends 20 bytes short of a page boundary and a filler takes every other page, so
  // the next record gets its first 20 bytes written and no more.
  write_file(live(), std::string(4096 - 20 - 1, 'x') + "\n");
  std::size_t filled = 0;
  for (int i = 0; i < 20; ++i) {
    const std::filesystem::path filler = logs() / ("filler" + std::to_string(i));
    std::ofstream out(filler, std::ios::binary);
    out << std::string(4096, 'f');
    out.close();
    if (!out.good()) break;
    ++filled;
  }
  ASSERT_GT(filled, 0u);
  auto log = build();
  ::testing::internal::CaptureStderr();
  log.error("cut short by the full disk");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("record lost"), std::string::npos);
  for (std::size_t i = 0; i < filled + 1; ++i) std::filesystem::remove(logs() / ("filler" + std::to_string(i)));
  log.error("whole again");

  const std::string text = read_file(live());
  const std::string lines = text.substr(4096 - 20);
  EXPECT_EQ(lines, "2024-03-09 14:02:03,\n2024-03-09 14:02:03,042 [VandrelAgent] ERROR    whole again\n")
      << lines;
}

TEST_F(AgentLogTest, RotationOntoAnExistingDateKeepsBothDaysOfRecords) {
  write_file(logs() / "vandrel_agent.log.2024-03-09", "written before the clock went back\n");
  auto log = build();
  log.info("a");
  clock_.set(local_time(2024, 3, 10, 0, 0, 1));
  log.info("b");
  EXPECT_EQ(read_file(logs() / "vandrel_agent.log.2024-03-09"),
            "written before the clock went back\n2024-03-09 14:02:03,042 [VandrelAgent] INFO     a\n");
  EXPECT_EQ(read_file(live()), "2024-03-10 00:00:01,000 [VandrelAgent] INFO     b\n");
}

TEST_F(AgentLogTest, FailuresNeverReachTheCaller) {
  // A full disk: the record is lost and reported, and the agent goes on.
  fill_live();
  {
    const FileSizeLimit full(kFullLogSize);
    auto log = build();
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(log.error("lost"));
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("record lost"), std::string::npos) << report;
  }
  std::filesystem::remove(live());

  // A rotation that cannot rename keeps writing to the live file.
  std::filesystem::create_directories(logs() / "vandrel_agent.log.2024-03-09" / "blocker");
  auto log = build();
  log.info("a");
  clock_.set(local_time(2024, 3, 10, 8, 0));
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(log.info("b"));
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("rotation failed"), std::string::npos) << report;
  EXPECT_EQ(read_file(live()),
            "2024-03-09 14:02:03,042 [VandrelAgent] INFO     a\n"
            "2024-03-10 08:00:00,000 [VandrelAgent] INFO     b\n");
}

// Checked in a child process where SIGPIPE has its default action (it would end the process), as
// under a supervisor that starts the agent so: the report must not raise it.
TEST_F(AgentLogTest, AReportToAStandardErrorWithoutReaderDoesNotEndTheProcess) {
  fill_live();
  auto log = build();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const FileSizeLimit full(kFullLogSize);
    std::signal(SIGPIPE, SIG_DFL);
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(2);
    ::close(ends[0]);  // nobody reads standard error any more
    ::dup2(ends[1], STDERR_FILENO);
    log.error("lost, and the report cannot be delivered either");
    log.error("and again");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(AgentLogTest, HeldRecordsGoOutTogetherInOrderWithTheTimesTheyWereMade) {
  const std::string a = "2024-03-09 14:02:03,042 [VandrelAgent] INFO     a\n";
  const std::string b = "2024-03-09 14:02:03,542 [VandrelAgent] INFO     b\n";
  const std::string long_text(AgentLog::kMostHeldBytes, 'x');
  struct Case {
    const char* name;
    // Done after "a" and "b" were held.
    std::function<void(AgentLog&, std::optional<AgentLog::Hold>&, FakeClock&)> then;
    std::string written;      // the live file afterwards
    std::size_t still_held;   // records held afterwards
  };
  const Case cases[] = {
      {"flushed", [](AgentLog& log, auto&, FakeClock&) { log.flush(); }, a + b, 0},
      {"the hold ends", [](AgentLog&, auto& hold, FakeClock&) { hold.reset(); }, a + b, 0},
      {"a nested hold ends, the outer one stands",
       [](AgentLog& log, auto&, FakeClock&) { const AgentLog::Hold inner(log); }, "", 2},
      {"an error comes, written with them",
       [](AgentLog& log, auto&, FakeClock&) { log.error("c"); },
       a + b + "2024-03-09 14:02:03,542 [VandrelAgent] ERROR    c\n", 0},
      {"a record comes just under a second after the first",
       [](AgentLog& log, auto&, FakeClock& clock) {
         clock.advance(499ms);
         log.info("c");
       },
       "", 3},
      {"a record comes a second after the first",
       [](AgentLog& log, auto&, FakeClock& clock) {
         clock.advance(500ms);
         log.info("c");
       },
       a + b + "2024-03-09 14:02:04,042 [VandrelAgent] INFO     c\n", 0},
      {"the clock was set back",
       [](AgentLog& log, auto&, FakeClock& clock) {
         clock.advance(-1s);
         log.info("c");
       },
       a + b + "2024-03-09 14:02:02,542 [VandrelAgent] INFO     c\n", 0},
      {"64 KiB are gathered",
       [&](AgentLog& log, auto&, FakeClock&) { log.info(long_text); },
       a + b + "2024-03-09 14:02:03,542 [VandrelAgent] INFO     " + long_text + "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(live());
    clock_.set(local_time(2024, 3, 9, 14, 2, 3, 42));
    auto log = build();
    std::optional<AgentLog::Hold> hold(std::in_place, log);
    log.info("a");
    clock_.advance(500ms);
    log.info("b");
    EXPECT_EQ(read_file(live()), "");
    EXPECT_EQ(log.held_records(), 2u);
    c.then(log, hold, clock_);
    EXPECT_EQ(read_file(live()), c.written);
    EXPECT_EQ(log.held_records(), c.still_held);
  }
}

TEST_F(AgentLogTest, RecordsHeldOverMidnightGoToTheDayTheyWereMadeIn) {
  auto log = build();
  const AgentLog::Hold hold(log);
  log.info("before");
  clock_.set(local_time(2024, 3, 10, 0, 0, 0, 500));
  log.info("after");
  EXPECT_EQ(read_file(logs() / "vandrel_agent.log.2024-03-09"),
            "2024-03-09 14:02:03,042 [VandrelAgent] INFO     before\n");
  EXPECT_EQ(read_file(live()), "");
  log.flush();
  EXPECT_EQ(read_file(live()), "2024-03-10 00:00:00,500 [VandrelAgent] INFO     after\n");
}

TEST_F(AgentLogTest, HeldRecordsThatCannotBeWrittenAreCountedAsLost) {
  fill_live();
  const FileSizeLimit full(kFullLogSize);
  auto log = build();
  ::testing::internal::CaptureStderr();
  {
    const AgentLog::Hold hold(log);
    log.info("one");
    log.info("two");
    log.info("three");
  }
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("vandrel_agent: 3 records lost, cannot write " + live().string() + ": File too large"),
            std::string::npos)
      << report;
  EXPECT_EQ(log.held_records(), 0u);
}

// What stands where a log file belongs but is no regular file fails at once, never holding the
// agent in open(): a FIFO (nobody reading it, or someone), a folder, a device.
TEST_F(AgentLogTest, OnlyARegularFileIsTakenForALogFile) {
  struct Place {
    const char* what;
    std::function<void(const std::filesystem::path&)> lay;
    const char* reason;
    // The day's file is opened without following a link, which a device made here needs.
    const char* reason_for_the_day;
  };
  std::vector<base::UniqueFd> readers;
  const std::vector<Place> places = {
      {"a FIFO nobody reads", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "No such device or address", "No such device or address"},
      {"a FIFO with a reader",
       [&readers](const std::filesystem::path& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         readers.emplace_back(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(readers.back());
       },
       "not a regular file", "not a regular file"},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "Is a directory",
       "Is a directory"},
      {"a device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/null", p); },
       "not a regular file", "Too many levels of symbolic links"},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    // In the live file's place: the log cannot be built, and says why.
    std::filesystem::remove_all(logs());
    std::filesystem::create_directories(logs());
    place.lay(live());
    try {
      build();
      ADD_FAILURE() << "built on " << place.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open the agent log " + live().string() + ": " + place.reason);
    }

    // In the place of the day the rotation merges into: the rotation fails, the records stay.
    std::filesystem::remove_all(logs());
    std::filesystem::create_directories(logs());
    place.lay(logs() / "vandrel_agent.log.2024-03-09");
    clock_.set(local_time(2024, 3, 9, 14, 2, 3, 42));
    auto log = build();
    log.info("a");
    clock_.set(local_time(2024, 3, 10, 8, 0));
    ::testing::internal::CaptureStderr();
    log.info("b");
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report, "vandrel_agent: agent log rotation failed: cannot open " +
                          (logs() / "vandrel_agent.log.2024-03-09").string() + ": " + place.reason_for_the_day + "\n");
    EXPECT_EQ(read_file(live()),
              "2024-03-09 14:02:03,042 [VandrelAgent] INFO     a\n"
              "2024-03-10 08:00:00,000 [VandrelAgent] INFO     b\n");
  }
}

// A live file far larger than the merge's buffer goes across whole, after the day's records.
TEST_F(AgentLogTest, AMergeTakesALiveFileOfAnySize) {
  write_file(logs() / "vandrel_agent.log.2024-03-09", "earlier\n");
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) big += "record " + std::to_string(i) + "\n";
  write_file(live(), big);
  set_mtime(live(), clock_.now());
  auto log = build();
  log.info("a");
  clock_.set(local_time(2024, 3, 10, 0, 0, 1));
  log.info("b");
  // Compared whole but not printed whole.
  EXPECT_TRUE(read_file(logs() / "vandrel_agent.log.2024-03-09") ==
              "earlier\n" + big + "2024-03-09 14:02:03,042 [VandrelAgent] INFO     a\n");
  EXPECT_EQ(read_file(live()), "2024-03-10 00:00:01,000 [VandrelAgent] INFO     b\n");
}

}  // namespace
}  // namespace vandrel::local
