// The renderings of the agent's state: the JSON file, the metrics file and the status line.

#include "agent/state_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace vandrel::agent {
namespace {

using std::chrono::seconds;

// Whole seconds since 1970 in UTC; tests add milliseconds where they need a fraction.
TimePoint at(long long unix_seconds) { return TimePoint(seconds(unix_seconds)); }

AgentState busy_state() {
  AgentState s;
  s.version = "0.1.0";
  s.server_name = "vandrel";
  s.started = at(1'800'000'000);
  s.main_vandrel = "10.0.0.5:7000";
  s.patch_unixtime = "1700000000";
  s.last_poll = at(1'800'000'100) + std::chrono::milliseconds(250);
  s.last_model_sync = at(1'800'000'010);
  s.server_held_stopped = true;
  s.last_error = "vandrel said \"no\"\n\x1b[2J \xff \xe2\x80\xae" "x";
  s.patch_phase = "rolling back";
  s.last_patch_downtime = std::chrono::milliseconds(4250);
  s.failed_patch_time = "1750000000";
  s.failed_patch_reason = "the server did not come up on it within 60 s";
  s.next_patch_attempt = at(1'800'000'130);
  s.last_error_at = at(1'800'000'050);
  s.expiring_certificate = "CN=vandrel";
  s.certificate_expiry = std::chrono::sys_seconds(seconds(1'800'000'100 + 86'400));
  s.sync_runs = 3;
  s.patches_applied = 1;
  s.failed_records = 2;
  s.errors = 4;
  s.patches_rejected["signature"] = 3;
  s.signed_patches_required = true;
  s.trusted_keys = 2;
  s.undo_available = true;
  s.undo_of_patch_time = "1760000000";
  s.undo_patch_time = "1700000000";
  s.undo_kept_bytes = 4096;
  s.last_health_check = "20-http";
  s.last_health_check_passed = false;
  s.last_health_check_result = "exit status 7";
  s.last_health_check_at = at(1'800'000'090);
  s.rollback_unhealthy = true;
  s.patches_rolled_back["check_failed"] = 2;
  s.patches_rolled_back["operator"] = 1;
  return s;
}

TEST(StateReportTest, StatusJsonHoldsEveryFigureWithNullForWhatHasNotHappened) {
  AgentState fresh;
  fresh.version = "0.1.0";
  fresh.server_name = "vandrel";
  fresh.started = at(0);
  EXPECT_EQ(status_json(fresh, at(10)),
            "{\n"
            "  \"agent_version\": \"0.1.0\",\n"
            "  \"server_name\": \"vandrel\",\n"
            "  \"started_at\": \"1970-01-01T00:00:00.000Z\",\n"
            "  \"written_at\": \"1970-01-01T00:00:10.000Z\",\n"
            "  \"main_vandrel\": null,\n"
            "  \"patch_unixtime\": \"\",\n"
            "  \"last_poll_at\": null,\n"
            "  \"last_patch_at\": null,\n"
            "  \"last_model_sync_at\": null,\n"
            "  \"server_held_stopped_for_patch\": false,\n"
            "  \"patch_phase\": \"idle\",\n"
            "  \"last_patch_downtime_seconds\": null,\n"
            "  \"failed_patch_time\": null,\n"
            "  \"failed_patch_reason\": null,\n"
            "  \"next_patch_attempt_at\": null,\n"
            "  \"last_error\": null,\n"
            "  \"last_error_at\": null,\n"
            "  \"signed_patches_required\": false,\n"
            "  \"trusted_keys\": 0,\n"
            "  \"undo_available\": false,\n"
            "  \"undo_patch_time\": null,\n"
            "  \"undo_of_patch_time\": null,\n"
            "  \"undo_kept_bytes\": 0,\n"
            "  \"last_health_check\": null,\n"
            "  \"last_health_check_passed\": null,\n"
            "  \"last_health_check_result\": null,\n"
            "  \"last_health_check_at\": null,\n"
            "  \"rollback_unhealthy\": false,\n"
            "  \"certificate_expiring_first\": null,\n"
            "  \"certificate_expires_at\": null,\n"
            "  \"certificate_seconds_left\": null,\n"
            "  \"counters\": {\n"
            "    \"sync_runs\": 0,\n"
            "    \"patches_applied\": 0,\n"
            "    \"failed_records\": 0,\n"
            "    \"errors\": 0,\n"
            "    \"patches_rejected\": {\"no_manifest\": 0, \"malformed\": 0, \"signature\": 0, \"patch_time\": 0, "
            "\"expired\": 0, \"files\": 0},\n"
            "    \"patches_rolled_back\": {\"server_not_up\": 0, \"check_failed\": 0, \"target_refused\": 0, "
            "\"host_fault\": 0, \"operator\": 0}\n"
            "  }\n"
            "}\n");

  const std::string busy = status_json(busy_state(), at(1'800'000'100));
  for (const char* part : {
           "\"main_vandrel\": \"10.0.0.5:7000\",\n",
           "\"last_poll_at\": \"2027-01-15T08:01:40.250Z\",\n",
           "\"server_held_stopped_for_patch\": true,\n",
           "\"patch_phase\": \"rolling back\",\n",
           "\"last_patch_downtime_seconds\": 4.250,\n",
           "\"failed_patch_time\": \"1750000000\",\n",
           "\"failed_patch_reason\": \"the server did not come up on it within 60 s\",\n",
           "\"next_patch_attempt_at\": \"2027-01-15T08:02:10.000Z\",\n",
           // Quotes, line ends, control and format characters escaped; a stray byte becomes U+FFFD.
           "\"last_error\": \"vandrel said \\\"no\\\"\\n\\u001b[2J \\ufffd \\u202ex\",\n",
           "\"certificate_seconds_left\": 86400,\n",
           "\"errors\": 4,\n",
           "\"signed_patches_required\": true,\n",
           "\"trusted_keys\": 2,\n",
           "\"patches_rejected\": {\"no_manifest\": 0, \"malformed\": 0, \"signature\": 3, ",
           "\"undo_available\": true,\n  \"undo_patch_time\": \"1700000000\",\n  \"undo_of_patch_time\": \"1760000000\",\n"
           "  \"undo_kept_bytes\": 4096,\n",
           "\"last_health_check\": \"20-http\",\n  \"last_health_check_passed\": false,\n"
           "  \"last_health_check_result\": \"exit status 7\",\n  \"last_health_check_at\": \"2027-01-15T08:01:30.000Z\",\n",
           "\"rollback_unhealthy\": true,\n",
           "\"patches_rolled_back\": {\"server_not_up\": 0, \"check_failed\": 2, \"target_refused\": 0, \"host_fault\": 0, "
           "\"operator\": 1}\n",
       }) {
    EXPECT_NE(busy.find(part), std::string::npos) << part << "\n" << busy;
  }
}

TEST(StateReportTest, TimesAreUtcWithMillisecondsAcrossCalendarEdges) {
  using std::chrono::milliseconds;
  struct Case {
    TimePoint when;
    const char* text;
  };
  // Rounding goes down to the millisecond, not towards zero: one nanosecond before 1970 is .999 of
  // the previous second, where truncation would give 1970-01-01T00:00:00.000Z. The dates cover
  // both century rules: 2000 has a 29 February, while in 2100 the day after 28 February is 1
  // March.
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00.000Z"},
      {at(0) - milliseconds(500), "1969-12-31T23:59:59.500Z"},
      // Before 1970 a part of a millisecond counts towards the earlier one, as after it.
      {at(0) - std::chrono::nanoseconds(1), "1969-12-31T23:59:59.999Z"},
      {at(951'782'400), "2000-02-29T00:00:00.000Z"},
      {at(1'709'251'199) + milliseconds(999), "2024-02-29T23:59:59.999Z"},
      {at(4'107'542'400), "2100-03-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339_utc(c.when), c.text);
    // Whole seconds go through the same function. The milliseconds start at index 20, after the 20
    // characters of `1970-01-01T00:00:00.`, so only those three digits change. Flooring keeps a
    // time before 1970 in its own second: 23:59:59.500 becomes 23:59:59.000.
    EXPECT_EQ(rfc3339_utc(std::chrono::floor<seconds>(c.when)), std::string(c.text).replace(20, 3, "000"));
  }
  // Certificates run to the year 9999, past what a time in nanoseconds holds.
  EXPECT_EQ(rfc3339_utc(std::chrono::sys_seconds(seconds(253'402'300'799))), "9999-12-31T23:59:59.000Z");
}

TEST(StateReportTest, MetricsFollowTheTextExpositionFormat) {
  const std::string text = prometheus_text(busy_state(), at(1'800'000'100));
  for (const char* part : {
           "# TYPE vandrel_agent_info gauge\nvandrel_agent_info{version=\"0.1.0\",server_name=\"vandrel\"} 1\n",
           "vandrel_agent_start_time_seconds 1800000000.000\n",
           "vandrel_agent_main_vandrel_held 1\n",
           "vandrel_agent_patch_time_seconds 1700000000\n",
           "vandrel_agent_last_poll_timestamp_seconds 1800000100.250\n",
           "vandrel_agent_last_patch_timestamp_seconds 0\n",
           "vandrel_agent_server_held_stopped 1\n",
           // Points in time, never durations counted at writing: a file that is not rewritten
           // still says the truth.
           "vandrel_agent_state_written_timestamp_seconds 1800000100.000\n",
           "vandrel_agent_certificate_expiry_timestamp_seconds{subject=\"CN=vandrel\"} 1800086500\n",
           "# TYPE vandrel_agent_sync_runs_total counter\nvandrel_agent_sync_runs_total 3\n",
           "vandrel_agent_failed_records_total 2\n",
           "vandrel_agent_errors_total 4\n",
           "vandrel_agent_patches_rejected_total{reason=\"signature\"} 3\n",
           "vandrel_agent_patches_rejected_total{reason=\"expired\"} 0\n",
           "vandrel_agent_signed_patches_required 1\n",
           "vandrel_agent_trusted_keys 2\n",
           // One sample for each phase, 1 for the one the patch is in.
           "vandrel_agent_patch_phase{phase=\"idle\"} 0\n",
           "vandrel_agent_patch_phase{phase=\"rolling_back\"} 1\n",
           "vandrel_agent_last_patch_downtime_seconds 4.250\n",
           "vandrel_agent_failed_patch_time_seconds 1750000000\n",
           "vandrel_agent_next_patch_attempt_timestamp_seconds 1800000130.000\n",
           "vandrel_agent_patches_rolled_back_total{reason=\"check_failed\"} 2\n",
           "vandrel_agent_patches_rolled_back_total{reason=\"operator\"} 1\n",
           "vandrel_agent_patches_rolled_back_total{reason=\"server_not_up\"} 0\n",
           "vandrel_agent_failed_patch_undone_by_operator 0\n",
           "vandrel_agent_undo_available 1\n",
           "vandrel_agent_undo_patch_time_seconds 1700000000\n",
           "vandrel_agent_undo_kept_bytes 4096\n",
           "vandrel_agent_last_health_check_passed{check=\"20-http\"} 0\n",
           "vandrel_agent_last_health_check_timestamp_seconds{check=\"20-http\"} 1800000090.000\n",
           "vandrel_agent_rollback_unhealthy 1\n",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // Every line is a comment or "name[{labels}] value"; the family of every sample has its HELP
  // and TYPE before it.
  std::set<std::string> helped;
  std::set<std::string> typed;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    if (line.starts_with("# HELP ")) helped.insert(line.substr(7, line.find(' ', 7) - 7));
    if (line.starts_with("# TYPE ")) typed.insert(line.substr(7, line.find(' ', 7) - 7));
    if (!line.starts_with("#")) {
      EXPECT_TRUE(line.starts_with("vandrel_agent_")) << line;
      EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
      const std::string family = line.substr(0, line.find_first_of("{ "));
      EXPECT_TRUE(helped.contains(family) && typed.contains(family)) << line;
    }
    start = end + 1;
  }

  // A patch time that is not a number has no sample; a label value is escaped.
  AgentState odd = busy_state();
  odd.patch_unixtime = "";
  odd.expiring_certificate = "CN=\"x\"\\\n";
  const std::string odd_text = prometheus_text(odd, at(1'800'000'100));
  EXPECT_EQ(odd_text.find("vandrel_agent_patch_time_seconds"), std::string::npos);
  EXPECT_NE(odd_text.find("{subject=\"CN=\\\"x\\\"\\\\\\n\"}"), std::string::npos) << odd_text;
}

TEST(StateReportTest, TheStatusLineNamesTheMainVandrelThePatchTimeAndTheLastPoll) {
  EXPECT_EQ(status_line(busy_state()),
            "main vandrel 10.0.0.5:7000, patch time 1700000000, last poll 2027-01-15T08:01:40.250Z, "
            "patch rolling back, server stopped for a patch");
  // With no patch under way and the server not held, the last two clauses are left out instead of
  // being written as idle.
  EXPECT_EQ(status_line(AgentState{}), "main vandrel none, patch time none, last poll none");
}

TEST(StateReportTest, OnlyFiguresOfSubstanceCallForAnImmediateReport) {
  const AgentState base = busy_state();
  // Changes only times and counters. A repeated error with the same text moves just these, so a
  // failure that recurs on each pass does not force a report each time.
  AgentState routine = base;
  routine.last_poll = at(1'900'000'000);
  routine.sync_runs += 5;
  routine.errors += 1;
  routine.last_error_at = at(1'900'000'000);
  EXPECT_FALSE(differs_in_substance(base, routine));
  // Each of the copies from here on changes a single field, so a failure points to the field that
  // is not being compared.
  AgentState moved = base;
  moved.main_vandrel = "10.0.0.6:7000";
  EXPECT_TRUE(differs_in_substance(base, moved));
  AgentState new_error = base;
  new_error.last_error = "another";
  EXPECT_TRUE(differs_in_substance(base, new_error));
  AgentState patched = base;
  patched.patch_unixtime = "1800000000";
  EXPECT_TRUE(differs_in_substance(base, patched));
}

}  // namespace
}  // namespace vandrel::agent
