// Discovery of the main vandrel against scripted vandrels: the frames each vandrel reads, the log
// records, the record kept, and how a service pass acts on that record.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/render.h"
#include "agent/vandrel_agent.h"
#include "link/frame.h"
#include "link/certificates.h"
#include "support/agent_fixture.h"
#include "support/msgpack_bytes.h"
#include "support/scripted_vandrels.h"
#include "support/temp_dir.h"

namespace vandrel::agent {
namespace {

using namespace std::chrono_literals;
using namespace testing::msgpack_bytes;
using link::Map;
using link::MapEntry;
using link::Value;
using testing::AgentTree;
using testing::Answer;
using testing::ScriptedVandrel;

// What every asked vandrel must read: a header with payload length 0 and the 16 bytes of the
// action followed by 4 NUL bytes, and nothing else.
std::string get_main_vandrel_request() { return {"\0\0\0\0get_main_vandrel\0\0\0\0", 24}; }

// The record {'IP': '127.0.0.1', 'PORT': port} in that order.
std::string record_payload(std::uint16_t port) { return main_record("127.0.0.1", port); }

Value text(std::string s) { return Value(std::move(s)); }
Value whole(std::int64_t v) { return link::make_integer(v); }
MapEntry entry(std::string key, Value value) { return MapEntry{Value(std::move(key)), std::move(value)}; }
Value record(std::uint16_t port) { return Map{{entry("IP", text("127.0.0.1")), entry("PORT", whole(port))}}; }

// ---- log lines ----

std::string settings_line(std::string_view first_ip, std::string_view first_port, std::string_view second_ip,
                          std::string_view second_port) {
  return "INFO get settings vandrel ip: [{'IP': '" + std::string(first_ip) + "', 'PORT': '" +
         std::string(first_port) + "'}, {'IP': '" + std::string(second_ip) + "', 'PORT': '" +
         std::string(second_port) + "'}]";
}
std::string settings_line(std::uint16_t first_port, std::uint16_t second_port) {
  return settings_line("127.0.0.1", std::to_string(first_port), "127.0.0.1", std::to_string(second_port));
}
constexpr char kNoRecordLine[] = "INFO get main vandrel: ";
std::string record_line(std::uint16_t port) {
  return "INFO get main vandrel: {'IP': '127.0.0.1', 'PORT': " + std::to_string(port) + "}";
}

// ---- vandrels ----

using Frames = std::vector<std::pair<int, std::string>>;
Frames frames_of(const ScriptedVandrel& vandrel) {
  Frames frames;
  for (const auto& frame : vandrel.frames()) frames.emplace_back(frame.connection, frame.bytes);
  return frames;
}

// Answers the first connection's request with one frame; a later connection gets no reply.
std::function<void(ScriptedVandrel&)> answers_once(std::string payload, std::string action = "put_main_vandrel") {
  return [payload = std::move(payload), action = std::move(action)](ScriptedVandrel& vandrel) {
    vandrel.answers({{Answer(action, payload)}});
  };
}

// Answers every request on every connection with the same frame.
std::function<void(ScriptedVandrel&)> answers_always(std::string payload) {
  return [payload = std::move(payload)](ScriptedVandrel& vandrel) { vandrel.always(Answer("put_main_vandrel", payload)); };
}

// Reads the request, then sends a reply whose header announces 10 payload bytes but only 3 follow
// before the stream ends.
std::function<void(ScriptedVandrel&)> cut_short() {
  return [](ScriptedVandrel& vandrel) {
    vandrel.answers({{Answer::cut("put_main_vandrel", "0123456789", Answer::Ending::close, link::kFrameHeaderSize + 3)}});
  };
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // A vandrel on a port of its own, scripted by `script`.
  ScriptedVandrel& vandrel(const std::function<void(ScriptedVandrel&)>& script) {
    ScriptedVandrel& added = tree_.vandrels().add();
    script(added);
    return added;
  }

  // The log records written since the last call. Whatever a peer sent, no record may carry a
  // control character that could split or forge a line or drive a terminal.
  std::vector<std::string> new_records() {
    std::vector<std::string> records = tree_.log_records();
    records.erase(records.begin(),
                  records.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, records.size())));
    seen_ += records.size();
    for (const std::string& record : records) {
      EXPECT_TRUE(std::none_of(record.begin(), record.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) << record;
    }
    return records;
  }

  // Ends SvcDoRun at the sleep that ends pass `passes`; `at_sleep` runs at each sleep before.
  void stop_after(std::size_t passes, std::function<void(std::size_t)> at_sleep = {}) {
    tree_.sleep().on_sleep = [this, passes, at_sleep = std::move(at_sleep)](std::size_t count) {
      if (count >= passes) {
        agent_.run = false;
      } else if (at_sleep) {
        at_sleep(count);
      }
    };
  }

  AgentTree tree_;
  VandrelAgent agent_{tree_.environment()};
  std::size_t seen_ = 0;
};

TEST_F(DiscoveryTest, TheFirstAnswerIsKeptWhateverItsActionAndTheSecondVandrelIsNeverContacted) {
  auto& second = vandrel(answers_once(record_payload(9)));
  // The reply's action is never looked at: a known action, none at all, a full 20-byte field.
  const std::string actions[] = {"put_main_vandrel", "", "put_file_done", "a_twenty_byte_action"};
  std::uint16_t answered_port = 700;
  for (const std::string& action : actions) {
    SCOPED_TRACE(action);
    auto& first = vandrel(answers_once(record_payload(answered_port), action));
    tree_.write_settings(AgentTree::settings_for(first.port(), second.port()));

    agent_.connect_vandrel();

    EXPECT_EQ(frames_of(first), (Frames{{0, get_main_vandrel_request()}}));
    EXPECT_EQ(first.openings(), 1);
    EXPECT_EQ(agent_.main_vandrel, record(answered_port)) << render(agent_.main_vandrel);
    EXPECT_EQ(new_records(), (std::vector<std::string>{settings_line(first.port(), second.port()),
                                                       record_line(answered_port)}));
    ++answered_port;
  }
  EXPECT_EQ(second.openings(), 0);
}

TEST_F(DiscoveryTest, AFirstEntryWithoutAddressOrWithAQuotedEmptyPortIsPassedOver) {
  // Its port names a vandrel that must stay untouched, so that asking it would show.
  auto& decoy = vandrel(answers_once(record_payload(1)));
  auto& second = vandrel(answers_always(record_payload(700)));
  const std::string second_lines =
      "SECOND_VANDREL_IP = \"127.0.0.1\"\nSECOND_VANDREL_PORT = " + std::to_string(second.port()) + "\n";
  const std::string decoy_port = std::to_string(decoy.port());
  struct Case {
    const char* name;
    std::string first_lines;
    std::string shown_ip;
    std::string shown_port;
  };
  const Case cases[] = {
      {"empty address in quotes", "VANDREL_IP = \"\"\nVANDREL_PORT = " + decoy_port + "\n", "", decoy_port},
      {"no address key", "VANDREL_PORT = " + decoy_port + "\n", "", decoy_port},
      // The port line of an empty text in double quotes gives the two quote characters.
      {"port as empty text in quotes", "VANDREL_IP = \"127.0.0.1\"\nVANDREL_PORT = \"\"\n", "127.0.0.1",
       "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t asked_before = second.frames().size();
    tree_.write_settings(c.first_lines + second_lines + "PATCH_UNIXTIME = 1\n");

    agent_.connect_vandrel();

    EXPECT_EQ(new_records(), (std::vector<std::string>{settings_line(c.shown_ip, c.shown_port, "127.0.0.1",
                                                                     std::to_string(second.port())),
                                                       record_line(700)}));
    EXPECT_EQ(agent_.main_vandrel, record(700));
    ASSERT_EQ(second.frames().size(), asked_before + 1);
    EXPECT_EQ(second.frames().back().bytes, get_main_vandrel_request());
    agent_.main_vandrel = std::string();
  }
  EXPECT_EQ(decoy.openings(), 0);
}

TEST_F(DiscoveryTest, AVandrelWithoutAnAnswerIsPassedOverForTheNextOne) {
  struct Case {
    const char* name;
    std::function<void(ScriptedVandrel&)> first_script;
  };
  const Case cases[] = {
      {"empty payload", answers_once("")},
      {"payload cut short", cut_short()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& first = vandrel(c.first_script);
    auto& second = vandrel(answers_once(record_payload(700)));
    tree_.write_settings(AgentTree::settings_for(first.port(), second.port()));

    agent_.connect_vandrel();

    EXPECT_EQ(frames_of(first), (Frames{{0, get_main_vandrel_request()}}));
    EXPECT_EQ(frames_of(second), (Frames{{0, get_main_vandrel_request()}}));
    EXPECT_EQ(agent_.main_vandrel, record(700));
    EXPECT_EQ(new_records(),
              (std::vector<std::string>{settings_line(first.port(), second.port()), record_line(700)}));
    agent_.main_vandrel = std::string();
  }
}

TEST_F(DiscoveryTest, TheFirstConnectionIsClosedBeforeTheSecondVandrelIsDialled) {
  auto& first = vandrel(answers_once(""));
  // The second fails its opening (as a handshake would): the error line follows.
  auto& second = vandrel([](ScriptedVandrel& refusing) { refusing.refuse("TLS handshake with the second failed"); });
  tree_.write_settings(AgentTree::settings_for(first.port(), second.port()));

  agent_.connect_vandrel();

  const std::string one = "127.0.0.1:" + std::to_string(first.port());
  const std::string two = "127.0.0.1:" + std::to_string(second.port());
  EXPECT_EQ(tree_.vandrels().events(), (std::vector<std::string>{"open " + one, "close " + one, "refused " + two}));
  EXPECT_EQ(frames_of(first), (Frames{{0, get_main_vandrel_request()}}));
  EXPECT_EQ(new_records(),
            (std::vector<std::string>{settings_line(first.port(), second.port()),
                                      "ERROR connect vandrel error: TLS handshake with the second failed",
                                      kNoRecordLine}));
}

TEST_F(DiscoveryTest, WithoutAnAnswerBothLinesAreWrittenAndAnEarlierRecordIsKept) {
  const std::string no_address_keys = "PATCH_UNIXTIME = 1\n";
  const std::string empty_settings_line = settings_line("", "", "", "");

  // Nothing to ask: no connection, and the empty text shows as nothing after the colon.
  tree_.write_settings(no_address_keys);
  agent_.connect_vandrel();
  EXPECT_EQ(new_records(), (std::vector<std::string>{empty_settings_line, kNoRecordLine}));
  EXPECT_EQ(agent_.main_vandrel, text(""));

  // Both asked, neither answers.
  {
    auto& first = vandrel(answers_once(""));
    auto& second = vandrel(answers_once(""));
    tree_.write_settings(AgentTree::settings_for(first.port(), second.port()));
    agent_.connect_vandrel();
    EXPECT_EQ(frames_of(first), (Frames{{0, get_main_vandrel_request()}}));
    EXPECT_EQ(frames_of(second), (Frames{{0, get_main_vandrel_request()}}));
    EXPECT_EQ(new_records(),
              (std::vector<std::string>{settings_line(first.port(), second.port()), kNoRecordLine}));
    EXPECT_EQ(agent_.main_vandrel, text(""));
  }

  // A record found once is shown, and kept, by every later call that finds none; each call asks anew.
  auto& only = vandrel([](ScriptedVandrel& vandrel) {
    vandrel.answers({{Answer("put_main_vandrel", record_payload(700))}, {Answer("put_main_vandrel", "")}});
  });
  tree_.write_settings(AgentTree::settings_for(only.port()));
  const std::string only_settings_line = settings_line("127.0.0.1", std::to_string(only.port()), "", "");
  agent_.connect_vandrel();
  agent_.connect_vandrel();
  tree_.write_settings(no_address_keys);
  agent_.connect_vandrel();

  EXPECT_EQ(frames_of(only), (Frames{{0, get_main_vandrel_request()}, {1, get_main_vandrel_request()}}));
  EXPECT_EQ(new_records(),
            (std::vector<std::string>{only_settings_line, record_line(700), only_settings_line,
                                      record_line(700), empty_settings_line, record_line(700)}));
  EXPECT_EQ(agent_.main_vandrel, record(700));
}

// A failure while asking the first vandrel: one error line naming it, and the second is asked all
// the same; its answer is kept and shown.
class DiscoveryFailureTest : public DiscoveryTest {
 protected:
  void expect_failure_then_second(const std::string& expected_settings_line, std::string_view fragment) {
    const std::vector<std::string> records = new_records();
    ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(records);
    EXPECT_EQ(records[0], expected_settings_line);
    expect_error_record(records[1], fragment);
    EXPECT_EQ(records[2], record_line(700));
    EXPECT_EQ(agent_.main_vandrel, record(700)) << render(agent_.main_vandrel);
    ++second_asked_;
    ASSERT_EQ(second_.frames().size(), second_asked_);
    EXPECT_EQ(second_.frames().back().bytes, get_main_vandrel_request());
  }

  static void expect_error_record(const std::string& record, std::string_view fragment) {
    const std::string_view prefix = "ERROR connect vandrel error: ";
    EXPECT_TRUE(record.starts_with(prefix)) << record;
    EXPECT_GT(record.size(), prefix.size()) << "the failure's text is missing";
    EXPECT_NE(record.find(fragment), std::string::npos) << record;
  }

  std::string second_lines() const {
    return "SECOND_VANDREL_IP = \"127.0.0.1\"\nSECOND_VANDREL_PORT = " + std::to_string(second_.port()) +
           "\n";
  }
  std::string second_port() const { return std::to_string(second_.port()); }

  const Value held_ = Map{{entry("IP", text("127.0.0.1")), entry("PORT", text("1"))}};
  ScriptedVandrel& second_ = vandrel(answers_always(record_payload(700)));
  std::size_t second_asked_ = 0;
};

TEST_F(DiscoveryFailureTest, FromTheSettingsOfTheFirstEntryOrAnUnreachableFirstVandrel) {
  // No vandrel is at this port: nothing listens there.
  const std::string refusing = "6999";
  struct Case {
    const char* name;
    std::string first_lines;
    std::string shown_port;
    const char* fragment;
  };
  const Case cases[] = {
      {"address without port key", "VANDREL_IP = \"127.0.0.1\"\n", "", "port"},
      {"port that is a name", "VANDREL_IP = \"127.0.0.1\"\nVANDREL_PORT = seven\n", "seven", "seven"},
      {"port beyond the TCP range", "VANDREL_IP = \"127.0.0.1\"\nVANDREL_PORT = 65536\n", "65536", "65536"},
      {"nothing listens", "VANDREL_IP = \"127.0.0.1\"\nVANDREL_PORT = " + refusing + "\n", refusing,
       "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.main_vandrel = held_;
    tree_.write_settings(c.first_lines + second_lines() + "PATCH_UNIXTIME = 1\n");
    agent_.connect_vandrel();
    expect_failure_then_second(settings_line("127.0.0.1", c.shown_port, "127.0.0.1", second_port()), c.fragment);
  }
}

TEST_F(DiscoveryFailureTest, FromTheExchangeWithTheFirstVandrel) {
  struct Case {
    const char* name;
    std::function<void(ScriptedVandrel&)> script;
    const char* fragment;
    bool request_read;
  };
  const Case cases[] = {
      {"an opening that fails (a certificate from an authority outside the trust file)",
       [](ScriptedVandrel& vandrel) {
         vandrel.refuse("TLS handshake with the vandrel failed: certificate verify failed");
       },
       "certificate verify failed", false},
      {"closed without a reply", [](ScriptedVandrel& vandrel) { vandrel.answers({}); }, "without a reply", true},
      {"reset after the request",
       [](ScriptedVandrel& vandrel) {
         vandrel.answers({{Answer::cut("put_main_vandrel", "", Answer::Ending::reset, 0)}});
       },
       "reset", true},
      {"payload that is not MessagePack", answers_once("\xc1"), "invalid payload", true},
      {"two values back to back", answers_once(record_payload(700) + record_payload(700)), "invalid payload",
       true},
      // Only a broken or hostile peer sends a main record this large; it is not held in memory.
      {"a payload above the limit of a held reply", answers_once(std::string(link::kHeldPayloadLimit + 1, '\xc0')),
       "more than the 65536 such a reply may hold", true},
      // The tag's text comes from the peer; it must not break the error line either.
      {"date-time tag that does not parse", answers_once(fixmap(1) + str("__datetime__") + str("x\nERROR forged\x1b[2J")),
       "invalid payload", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& first = vandrel(c.script);
    agent_.main_vandrel = held_;
    tree_.write_settings(AgentTree::settings_for(first.port(), second_.port()));
    const std::size_t events_before = tree_.vandrels().events().size();

    agent_.connect_vandrel();

    expect_failure_then_second(settings_line(first.port(), second_.port()), c.fragment);
    EXPECT_EQ(first.openings(), 1);
    EXPECT_EQ(frames_of(first), c.request_read ? (Frames{{0, get_main_vandrel_request()}}) : Frames{});
    // The failed connection is closed before the second vandrel is dialled.
    const std::string one = "127.0.0.1:" + std::to_string(first.port());
    const std::string two = "127.0.0.1:" + second_port();
    const std::vector<std::string>& events = tree_.vandrels().events();
    const std::vector<std::string> expected_events =
        c.request_read ? std::vector<std::string>{"open " + one, "close " + one, "open " + two, "close " + two}
                       : std::vector<std::string>{"refused " + one, "open " + two, "close " + two};
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end()),
              expected_events);
  }
}

// When no asked vandrel gives a main record, the closing line shows the record still held (or
// nothing), after one error line for each vandrel that failed.
TEST_F(DiscoveryTest, AfterFailuresWithoutAnAnswerTheHeldRecordIsShownAndKept) {
  const Value held = Map{{entry("IP", text("127.0.0.1")), entry("PORT", text("1"))}};
  const auto refusing = [](std::string failure) {
    return [failure = std::move(failure)](ScriptedVandrel& vandrel) { vandrel.refuse(failure); };
  };
  struct Case {
    const char* name;
    std::function<void(ScriptedVandrel&)> first_script;
    std::function<void(ScriptedVandrel&)> second_script;
    Value held;
    std::vector<std::string> errors;  // a fragment of each error line, in order
    std::string closing_line;
  };
  const Case cases[] = {
      {"both unreachable", refusing("connect to the first failed: refused"),
       refusing("TLS handshake with the second failed: certificate verify failed"), held,
       {"connect to the first failed: refused", "TLS handshake with the second failed: certificate verify failed"},
       "INFO get main vandrel: {'IP': '127.0.0.1', 'PORT': '1'}"},
      {"the first's payload does not decode, the second names none", answers_once("\xc1"), answers_once(""), held,
       {"invalid payload"},
       "INFO get main vandrel: {'IP': '127.0.0.1', 'PORT': '1'}"},
      {"the first names none, the second closes without a reply", answers_once(""),
       [](ScriptedVandrel& vandrel) { vandrel.answers({}); }, text(""),
       {"closed the connection without a reply"}, kNoRecordLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& first = vandrel(c.first_script);
    auto& second = vandrel(c.second_script);
    agent_.main_vandrel = c.held;
    tree_.write_settings(AgentTree::settings_for(first.port(), second.port()));

    agent_.connect_vandrel();

    const std::vector<std::string> records = new_records();
    ASSERT_EQ(records.size(), c.errors.size() + 2) << ::testing::PrintToString(records);
    EXPECT_EQ(records.front(), settings_line(first.port(), second.port()));
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_TRUE(records[i + 1].starts_with("ERROR connect vandrel error: ")) << records[i + 1];
      EXPECT_NE(records[i + 1].find(c.errors[i]), std::string::npos) << records[i + 1];
    }
    EXPECT_EQ(records.back(), c.closing_line);
    EXPECT_EQ(agent_.main_vandrel, c.held) << render(agent_.main_vandrel);
    EXPECT_EQ(first.openings(), 1);
    EXPECT_EQ(second.openings(), 1);
  }
}

TEST_F(DiscoveryFailureTest, AMissingSettingsFileGivesTheErrorLineAlone) {
  agent_.main_vandrel = held_;
  std::filesystem::remove(tree_.settings_file());

  agent_.connect_vandrel();

  const std::vector<std::string> records = new_records();
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(records);
  EXPECT_TRUE(records[0].starts_with("ERROR connect vandrel error: ")) << records[0];
  EXPECT_GT(records[0].size(), std::string_view("ERROR connect vandrel error: ").size());
  EXPECT_EQ(agent_.main_vandrel, held_);
}

TEST_F(DiscoveryTest, TheRecordIsStoredAsDecodedAndShownInItsOrderOnOneLine) {
  struct Case {
    const char* name;
    std::string payload;
    Value stored;
    std::string shown;
  };
  const Case cases[] = {
      {"empty map", fixmap(0), Map{}, "{}"},
      {"PORT before IP", fixmap(2) + str("PORT") + uint16(700) + str("IP") + str("127.0.0.1"),
       Map{{entry("PORT", whole(700)), entry("IP", text("127.0.0.1"))}}, "{'PORT': 700, 'IP': '127.0.0.1'}"},
      {"port as text, further entries kept",
       fixmap(3) + str("IP") + str("127.0.0.1") + str("PORT") + str("700") + str("ALT") + fixarray(2) +
           "\x01\xfe",
       Map{{entry("IP", text("127.0.0.1")), entry("PORT", text("700")),
            entry("ALT", link::List{whole(1), whole(-2)})}},
       "{'IP': '127.0.0.1', 'PORT': '700', 'ALT': [1, -2]}"},
      // A text record is written bare, without quotes.
      {"text", str("192.0.2.10:700"), text("192.0.2.10:700"), "192.0.2.10:700"},
      {"hostile text", str("a\nINFO forged\r\x1b[2J'q'"), text("a\nINFO forged\r\x1b[2J'q'"),
       R"(a\nINFO forged\r\x1b[2J'q')"},
      {"hostile text in the map", fixmap(1) + str("IP") + str("it's\n\x1b[2J"),
       Map{{entry("IP", text("it's\n\x1b[2J"))}}, R"({'IP': "it's\n\x1b[2J"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& first = vandrel(answers_once(c.payload));
    tree_.write_settings(AgentTree::settings_for(first.port()));

    agent_.connect_vandrel();

    EXPECT_EQ(agent_.main_vandrel, c.stored) << render(agent_.main_vandrel);
    EXPECT_EQ(new_records(),
              (std::vector<std::string>{settings_line("127.0.0.1", std::to_string(first.port()), "", ""),
                                        "INFO get main vandrel: " + c.shown}));
  }
}

// ---- discovery inside the service loop ----

TEST_F(DiscoveryTest, AnEmptyMapIsHeldButStartsNoSyncRun) {
  // A sync run would connect to this vandrel again: its second connection would show it.
  auto& only = vandrel(answers_once(fixmap(0)));
  tree_.write_settings(AgentTree::settings_for(only.port()));
  stop_after(1);

  agent_.SvcDoRun();

  EXPECT_EQ(frames_of(only), (Frames{{0, get_main_vandrel_request()}}));
  EXPECT_EQ(only.openings(), 1);
  EXPECT_EQ(agent_.main_vandrel, Value(Map{}));
  EXPECT_EQ(new_records(),
            (std::vector<std::string>{settings_line("127.0.0.1", std::to_string(only.port()), "", ""),
                                      "INFO get main vandrel: {}"}));
  EXPECT_EQ(tree_.sleep().sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
}

TEST_F(DiscoveryTest, EveryPassReadsTheSettingsAfresh) {
  // Both answer with values that count as empty, so that no sync run follows.
  auto& before = vandrel(answers_once(fixmap(0)));
  auto& after = vandrel(answers_once(fixarray(0)));
  tree_.write_settings(AgentTree::settings_for(before.port()));
  stop_after(2, [&](std::size_t) { tree_.write_settings(AgentTree::settings_for(after.port())); });

  agent_.SvcDoRun();

  EXPECT_EQ(frames_of(before), (Frames{{0, get_main_vandrel_request()}}));
  EXPECT_EQ(frames_of(after), (Frames{{0, get_main_vandrel_request()}}));
  EXPECT_EQ(
      new_records(),
      (std::vector<std::string>{
          settings_line("127.0.0.1", std::to_string(before.port()), "", ""), "INFO get main vandrel: {}",
          settings_line("127.0.0.1", std::to_string(after.port()), "", ""), "INFO get main vandrel: []"}));
  EXPECT_EQ(agent_.main_vandrel, Value(link::List{}));
  EXPECT_EQ(tree_.sleep().sleeps(), (std::vector<std::chrono::milliseconds>{1s, 1s}));
}

// The sync vandrel takes the model sync's first request and closes: the run ends, the record is
// dropped, and the next pass asks the discovery vandrel again.
TEST_F(DiscoveryTest, TheSyncRunGoesToTheAddressOfTheRecordAndTheNextPassAsksAgain) {
  auto& sync = vandrel([](ScriptedVandrel& vandrel) { vandrel.answers({}); });
  auto& discovery = vandrel(answers_always(record_payload(sync.port())));
  tree_.write_settings(AgentTree::settings_for(discovery.port()));
  stop_after(2);

  agent_.SvcDoRun();

  EXPECT_EQ(frames_of(discovery),
            (Frames{{0, get_main_vandrel_request()}, {1, get_main_vandrel_request()}}));
  const std::string model_request = link::encode_frame("get_file_vandrel", "migrate_formflow");
  EXPECT_EQ(frames_of(sync), (Frames{{0, model_request}, {1, model_request}}));
  const std::vector<std::string> records = new_records();
  ASSERT_EQ(records.size(), 6u) << ::testing::PrintToString(records);
  for (std::size_t pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(records[3 * pass], settings_line("127.0.0.1", std::to_string(discovery.port()), "", ""));
    EXPECT_EQ(records[3 * pass + 1], record_line(sync.port()));
    EXPECT_TRUE(records[3 * pass + 2].starts_with("ERROR ")) << records[3 * pass + 2];
    EXPECT_FALSE(records[3 * pass + 2].starts_with("ERROR connect vandrel error")) << records[3 * pass + 2];
  }
  EXPECT_EQ(agent_.main_vandrel, text(""));
  EXPECT_TRUE(agent_.first_run);
  EXPECT_EQ(tree_.sleep().sleeps(), (std::vector<std::chrono::milliseconds>{1s, 1s}));
}

TEST_F(DiscoveryTest, AFailedDiscoveryStillLetsThePassSyncWithTheRecordItHolds) {
  auto& sync = vandrel([](ScriptedVandrel& vandrel) { vandrel.answers({}); });
  agent_.main_vandrel = record(sync.port());
  tree_.write_settings("VANDREL_IP = \"127.0.0.1\"\nVANDREL_PORT = seven\n");
  stop_after(1);

  agent_.SvcDoRun();

  EXPECT_EQ(frames_of(sync), (Frames{{0, link::encode_frame("get_file_vandrel", "migrate_formflow")}}));
  const std::vector<std::string> records = new_records();
  ASSERT_EQ(records.size(), 4u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0], settings_line("127.0.0.1", "seven", "", ""));
  EXPECT_TRUE(records[1].starts_with("ERROR connect vandrel error: ")) << records[1];
  EXPECT_EQ(records[2], record_line(sync.port()));
  EXPECT_FALSE(records[3].starts_with("ERROR connect vandrel error")) << records[3];
  EXPECT_EQ(agent_.main_vandrel, text(""));
}

}  // namespace
}  // namespace vandrel::agent

namespace vandrel::agent {
namespace {

// A vandrel's record whose address and port hold terminal controls: the failure texts that reach
// the log through discovery and the service loop show them as '?'.
TEST_F(DiscoveryTest, ControlCharactersFromARecordNeverReachTheLog) {
  auto& first = vandrel(answers_once(fixmap(2) + str("IP") + str("\x1b[2Jx") + str("PORT") + str("7\x1b")));
  tree_.write_settings(AgentTree::settings_for(first.port()));
  stop_after(1);

  agent_.SvcDoRun();

  const std::vector<std::string> records = new_records();
  ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[1], "INFO get main vandrel: {'IP': '\\x1b[2Jx', 'PORT': '7\\x1b'}");
  EXPECT_EQ(records[2], "ERROR port '7?' is not a decimal whole number");
}

// While no sync run reaches a main vandrel, the passes come a second apart three times, then twice
// as far apart each time up to 30 s; a vandrel that comes back naming no main vandrel changes
// nothing of that, and every failed pass is still logged.
TEST_F(DiscoveryTest, WaitsGrowWhileNoVandrelCanBeReachedOrNoneNamesAMainVandrel) {
  auto& only = vandrel([](ScriptedVandrel& v) { v.refuse("connect to the vandrel failed: refused").always(Answer("", "")); });
  tree_.write_settings(AgentTree::settings_for(only.port()));
  stop_after(14, [&](std::size_t count) {
    if (count == 10) only.comes_back();
    if (count == 11) only.refuse("connect to the vandrel failed: refused");
  });

  agent_.SvcDoRun();

  EXPECT_EQ(tree_.sleep().sleeps(),
            (std::vector<std::chrono::milliseconds>{1s, 1s, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s, 30s, 30s}));
  EXPECT_EQ(only.openings(), 14);
  const std::vector<std::string> records = new_records();
  const auto errors = std::count_if(records.begin(), records.end(), [](const std::string& record) {
    return record == "ERROR connect vandrel error: connect to the vandrel failed: refused";
  });
  EXPECT_EQ(errors, 13);
}

// A first vandrel that answers discovery with a main vandrel that is down: discovery's connection
// does not count, so the waits grow as though nothing answered. The pass whose sync run opens its
// connection to the main vandrel brings the one-second wait back, and the count starts afresh.
TEST_F(DiscoveryTest, WaitsGrowUntilASyncRunReachesTheMainVandrelWhateverDiscoveryReached) {
  const std::string refusal = "connect to the main vandrel failed: refused";
  // Once back, it reads the model sync's first request and closes: the run ends at once.
  auto& main = vandrel([&](ScriptedVandrel& v) { v.refuse(refusal); });
  auto& first = vandrel(answers_always(record_payload(main.port())));
  tree_.write_settings(AgentTree::settings_for(first.port()));
  stop_after(15, [&](std::size_t count) {
    if (count == 9) main.comes_back();
    if (count == 11) main.refuse(refusal);
  });

  agent_.SvcDoRun();

  EXPECT_EQ(tree_.sleep().sleeps(), (std::vector<std::chrono::milliseconds>{
                                        1s, 1s, 1s, 2s, 4s, 8s, 16s, 30s, 30s,  // main refused
                                        1s, 1s,                                 // sync runs connect
                                        1s, 1s, 1s, 2s}));                      // main refused again
  EXPECT_EQ(first.openings(), 15);
  EXPECT_EQ(main.openings(), 15);
  const std::string model_request = link::encode_frame("get_file_vandrel", "migrate_formflow");
  EXPECT_EQ(frames_of(main), (Frames{{9, model_request}, {10, model_request}}));
  const std::vector<std::string> records = new_records();
  EXPECT_EQ(std::count(records.begin(), records.end(), "ERROR " + refusal), 13);
  EXPECT_EQ(std::count(records.begin(), records.end(), record_line(main.port())), 15);
}

// Each grown wait is spread by a fifth either way, by the environment's random draw; the first
// three are not. Before each of the longest waits the state is written, so that it is never more
// than a wait old (with draw 0 the first 24 s wait begins 27 s after the last publication).
TEST_F(DiscoveryTest, GrownWaitsAreSpreadByAFifthAtRandom) {
  auto& only = vandrel([](ScriptedVandrel& v) { v.refuse("connect to the vandrel failed: refused"); });
  tree_.write_settings(AgentTree::settings_for(only.port()));
  struct Case {
    double draw;
    std::vector<std::chrono::milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {0.0, {1s, 1s, 1s, 1600ms, 3200ms, 6400ms, 12800ms, 24000ms, 24000ms}},
      {0.5, {1s, 1s, 1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {0.75, {1s, 1s, 1s, 2200ms, 4400ms, 8800ms, 17600ms, 33000ms, 33000ms}},
  };
  for (const Case& c : cases) {
    Environment env = tree_.environment();
    env.random = [draw = c.draw] { return draw; };
    VandrelAgent agent(env);
    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::size_t> stale;
    tree_.sleep().on_sleep = [&agent, &waits, &stale, this](std::size_t count) {
      const std::chrono::milliseconds slept = tree_.sleep().sleeps()[count - 1];
      waits.push_back(slept);
      const std::string written = "\"written_at\": \"" + rfc3339_utc(tree_.clock().now() - slept) + "\"";
      if (slept >= std::chrono::seconds(24) &&
          testing::read_file(tree_.installation().status_file()).find(written) == std::string::npos) {
        stale.push_back(waits.size());
      }
      if (waits.size() >= 9) agent.run = false;
    };
    agent.SvcDoRun();
    tree_.sleep().on_sleep = {};
    EXPECT_EQ(waits, c.waits) << "draw " << c.draw;
    EXPECT_EQ(stale, std::vector<std::size_t>{}) << "draw " << c.draw;
  }
}

// An agent whose vandrel names no main vandrel for days has nothing new to report, and still
// rewrites its state: the time of writing and the days left on the certificate move on with the
// clock, pass after pass.
TEST_F(DiscoveryTest, TheStateStaysFreshForDaysWithoutAVandrel) {
  const std::chrono::sys_seconds expiry =
      std::chrono::floor<std::chrono::seconds>(tree_.clock().now()) + std::chrono::days(20);
  auto& only = vandrel([&](ScriptedVandrel& v) {
    v.always(Answer("", "")).presents({link::CertificateInfo{"CN=vandrel", {}, expiry - std::chrono::days(400), expiry}});
  });
  tree_.write_settings(AgentTree::settings_for(only.port()));
  std::vector<std::string> missing;
  stop_after(12, [&](std::size_t) {
    const TimePoint written = tree_.clock().now() - tree_.sleep().sleeps().back();
    const std::string status = testing::read_file(tree_.installation().status_file());
    const std::int64_t left = (expiry - std::chrono::floor<std::chrono::seconds>(written)).count();
    for (const std::string& part : {"\"written_at\": \"" + rfc3339_utc(written) + "\"",
                                    "\"certificate_seconds_left\": " + std::to_string(left) + ","}) {
      if (status.find(part) == std::string::npos) missing.push_back(part);
    }
    // A day goes by before the next pass.
    tree_.clock().advance(std::chrono::days(1));
  });

  agent_.SvcDoRun();

  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_EQ(only.openings(), 12);
}

// A vandrel that keeps the agent waiting three minutes to open its connection (ten seconds between
// the link's heartbeats): the service manager hears WATCHDOG=1 at every heartbeat, never ten
// seconds apart, where before it heard nothing until the wait was over.
TEST_F(DiscoveryTest, TheWatchdogIsFedWhileAVandrelKeepsTheAgentWaiting) {
  auto& slow = vandrel([this](ScriptedVandrel& v) {
    v.always(Answer("", "")).opening_waits([this](const link::Heartbeat& heartbeat) {
      for (int slice = 0; slice < 18; ++slice) {
        tree_.clock().advance(std::chrono::seconds(10));
        heartbeat();
      }
    });
  });
  tree_.write_settings(AgentTree::settings_for(slow.port()));
  std::vector<TimePoint> fed;
  Environment env = tree_.environment();
  env.notify = [&](std::string_view message) {
    if (message == "WATCHDOG=1") fed.push_back(tree_.clock().now());
  };
  VandrelAgent agent(env);
  const TimePoint began = tree_.clock().now();
  tree_.sleep().on_sleep = [&agent](std::size_t) { agent.run = false; };

  agent.SvcDoRun();

  ASSERT_FALSE(fed.empty());
  EXPECT_GE(fed.back() - began, std::chrono::minutes(3));
  TimePoint before = began;
  for (const TimePoint at : fed) {
    EXPECT_LE(at - before, std::chrono::seconds(10));
    before = at;
  }
  EXPECT_GE(fed.size(), 18u);
}

}  // namespace
}  // namespace vandrel::agent
