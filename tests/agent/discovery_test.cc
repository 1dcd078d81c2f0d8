// Discovery of the main vandrel against test vandrels on 127.0.0.1: the frames each vandrel
// reads, the log records, the record kept, and how a service pass acts on that record.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/render.h"
#include "agent/vandrel_agent.h"
#include "link/frame.h"
#include "link/socket.h"
#include "support/agent_fixture.h"
#include "support/test_certs.h"
#include "support/test_vandrel.h"

namespace vandrel::agent {
namespace {

using namespace std::chrono_literals;
using link::Map;
using link::MapEntry;
using link::Value;
using testing::AgentTree;
using testing::CertificateAuthority;
using testing::Credentials;
using testing::kTestServerName;
using testing::Reply;
using testing::reply_in_turn;
using testing::Script;
using testing::TestVandrel;
using testing::VandrelOptions;
using testing::VandrelPeer;

// What every asked vandrel must read: a header with payload length 0 and the 16 bytes of the
// action followed by 4 NUL bytes, and nothing else.
std::string get_main_vandrel_request() { return {"\0\0\0\0get_main_vandrel\0\0\0\0", 24}; }

// ---- MessagePack, spelt out byte by byte so that the order of map entries is the test's ----

std::string str(std::string_view text) {
  EXPECT_LT(text.size(), 32u) << "too long for a fixstr";
  return static_cast<char>(0xa0 | text.size()) + std::string(text);  // fixstr, under 32 bytes
}
std::string uint16(std::uint16_t v) {
  return std::string{'\xcd', static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}
std::string fixmap(int entries) { return std::string(1, static_cast<char>(0x80 | entries)); }
std::string fixarray(int elements) { return std::string(1, static_cast<char>(0x90 | elements)); }

// The record {'IP': '127.0.0.1', 'PORT': port} in that order.
std::string record_payload(std::uint16_t port) {
  return fixmap(2) + str("IP") + str("127.0.0.1") + str("PORT") + uint16(port);
}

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
Frames frames_of(const TestVandrel& vandrel) {
  Frames frames;
  for (const auto& frame : vandrel.frames()) frames.emplace_back(frame.connection, frame.bytes);
  return frames;
}

// Answers the first connection's request with one frame; a later connection gets no reply.
Script answers_once(std::string payload, std::string action = "put_main_vandrel") {
  return reply_in_turn({{Reply{std::move(action), std::move(payload)}}});
}

// Answers every request on every connection with the same frame.
Script answers_always(std::string payload) {
  return testing::answer_requests([payload = std::move(payload)](const link::ReceivedFrame&, int) {
    return std::vector<Reply>{Reply{"put_main_vandrel", payload}};
  });
}

// Reads the request, then sends a reply whose header announces 10 payload bytes but only 3 follow
// before the stream ends.
Script cut_short(bool with_closing_alert) {
  return [with_closing_alert](VandrelPeer& peer) {
    if (!peer.read_frame()) return;
    peer.write_raw(
        link::encode_frame("put_main_vandrel", "0123456789").substr(0, link::kFrameHeaderSize + 3));
    if (with_closing_alert) {
      peer.close();
    } else {
      peer.close_without_notify();
    }
  };
}

// A flag that one thread raises and another waits for, within a bound.
class Flag {
 public:
  void raise() {
    {
      const std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// A port on 127.0.0.1 that refuses connections for as long as the object lives: the socket is
// bound there but never listens, so no one else can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    sockaddr_in address = link::resolve_ipv4("127.0.0.1", 0);
    socklen_t length = sizeof address;
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot bind a port on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  link::Socket socket_ = link::make_tcp_socket();
  std::uint16_t port_ = 0;
};

// A TCP listener on 127.0.0.1 that speaks no TLS. It accepts one connection, runs `on_accept`
// while the client waits for its handshake, and closes the connection, which fails the handshake.
class PlainListener {
 public:
  explicit PlainListener(std::function<void()> on_accept) {
    sockaddr_in address = link::resolve_ipv4("127.0.0.1", 0);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, on_accept = std::move(on_accept)] {
      if (!link::wait_until_ready(listener_.get(), POLLIN, link::SteadyClock::now() + testing::kWaitLimit))
        return;
      const link::Socket accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted) on_accept();
    });
  }
  ~PlainListener() {
    // Wakes the wait when no one ever connected.
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  PlainListener(const PlainListener&) = delete;
  PlainListener& operator=(const PlainListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  link::Socket listener_ = link::make_tcp_socket();
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class DiscoveryTest : public ::testing::Test {
 protected:
  std::unique_ptr<TestVandrel> vandrel(Script script) {
    return vandrel_with(credentials_, std::move(script));
  }
  static std::unique_ptr<TestVandrel> vandrel_with(Credentials credentials, Script script) {
    return std::make_unique<TestVandrel>(
        VandrelOptions{std::move(credentials), std::move(script), std::nullopt});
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
  Credentials credentials_ = testing::trusted_vandrel_credentials(tree_.server());
  VandrelAgent agent_{tree_.environment()};
  std::size_t seen_ = 0;
};

TEST_F(DiscoveryTest, TheFirstAnswerIsKeptWhateverItsActionAndTheSecondVandrelIsNeverContacted) {
  const auto second = vandrel(answers_once(record_payload(9)));
  // The reply's action is never looked at: a known action, none at all, a full 20-byte field.
  const std::string actions[] = {"put_main_vandrel", "", "put_file_done", "a_twenty_byte_action"};
  std::uint16_t answered_port = 700;
  for (const std::string& action : actions) {
    SCOPED_TRACE(action);
    const auto first = vandrel(answers_once(record_payload(answered_port), action));
    tree_.write_settings(AgentTree::settings_for(first->port(), second->port()));

    agent_.connect_vandrel();

    EXPECT_EQ(frames_of(*first), (Frames{{0, get_main_vandrel_request()}}));
    EXPECT_EQ(first->accepted_connections(), 1);
    EXPECT_EQ(agent_.main_vandrel, record(answered_port)) << render(agent_.main_vandrel);
    EXPECT_EQ(new_records(), (std::vector<std::string>{settings_line(first->port(), second->port()),
                                                       record_line(answered_port)}));
    ++answered_port;
  }
  EXPECT_EQ(second->accepted_connections(), 0);
}

TEST_F(DiscoveryTest, AFirstEntryWithoutAddressOrWithAQuotedEmptyPortIsPassedOver) {
  // Its port names a vandrel that must stay untouched, so that asking it would show.
  const auto decoy = vandrel(answers_once(record_payload(1)));
  const auto second = vandrel(answers_always(record_payload(700)));
  const std::string second_lines =
      "SECOND_VANDREL_IP = \"127.0.0.1\"\nSECOND_VANDREL_PORT = " + std::to_string(second->port()) + "\n";
  const std::string decoy_port = std::to_string(decoy->port());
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
    const std::size_t asked_before = second->frames().size();
    tree_.write_settings(c.first_lines + second_lines + "PATCH_UNIXTIME = 1\n");

    agent_.connect_vandrel();

    EXPECT_EQ(new_records(), (std::vector<std::string>{settings_line(c.shown_ip, c.shown_port, "127.0.0.1",
                                                                     std::to_string(second->port())),
                                                       record_line(700)}));
    EXPECT_EQ(agent_.main_vandrel, record(700));
    ASSERT_EQ(second->frames().size(), asked_before + 1);
    EXPECT_EQ(second->frames().back().bytes, get_main_vandrel_request());
    agent_.main_vandrel = std::string();
  }
  EXPECT_EQ(decoy->accepted_connections(), 0);
}

TEST_F(DiscoveryTest, AVandrelWithoutAnAnswerIsPassedOverForTheNextOne) {
  struct Case {
    const char* name;
    Script first_script;
  };
  const Case cases[] = {
      {"empty payload", answers_once("")},
      {"payload cut short, closing alert", cut_short(true)},
      {"payload cut short, no closing alert", cut_short(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = vandrel(c.first_script);
    const auto second = vandrel(answers_once(record_payload(700)));
    tree_.write_settings(AgentTree::settings_for(first->port(), second->port()));

    agent_.connect_vandrel();

    EXPECT_EQ(frames_of(*first), (Frames{{0, get_main_vandrel_request()}}));
    EXPECT_EQ(frames_of(*second), (Frames{{0, get_main_vandrel_request()}}));
    EXPECT_EQ(agent_.main_vandrel, record(700));
    EXPECT_EQ(new_records(),
              (std::vector<std::string>{settings_line(first->port(), second->port()), record_line(700)}));
    agent_.main_vandrel = std::string();
  }
}

TEST_F(DiscoveryTest, TheFirstConnectionIsClosedBeforeTheSecondVandrelIsDialled) {
  Flag first_closed;
  const auto first = vandrel([&first_closed](VandrelPeer& peer) {
    if (!peer.read_frame()) return;
    peer.write_frame("put_main_vandrel", "");
    if (!peer.read_frame()) first_closed.raise();  // the agent ended the stream
  });
  // The agent waits for this one's handshake while the check runs, so a first connection still
  // open at the dial could not be closed meanwhile. The agent's handshake time-out outlasts the
  // check.
  std::atomic<bool> closed_when_dialled = false;
  const PlainListener second([&] { closed_when_dialled = first_closed.wait(testing::kWaitLimit); });
  tree_.write_settings(AgentTree::settings_for(first->port(), second.port()));
  Environment patient = tree_.environment();
  patient.link.handshake_timeout = 2 * testing::kWaitLimit;
  VandrelAgent agent(std::move(patient));

  agent.connect_vandrel();

  EXPECT_TRUE(closed_when_dialled);
  EXPECT_EQ(first->failures(), std::vector<std::string>{});
  EXPECT_EQ(frames_of(*first), (Frames{{0, get_main_vandrel_request()}}));
  const std::vector<std::string> records = new_records();
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0], settings_line(first->port(), second.port()));
  EXPECT_TRUE(records[1].starts_with("ERROR connect vandrel error: ")) << records[1];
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
    const auto first = vandrel(answers_once(""));
    const auto second = vandrel(answers_once(""));
    tree_.write_settings(AgentTree::settings_for(first->port(), second->port()));
    agent_.connect_vandrel();
    EXPECT_EQ(frames_of(*first), (Frames{{0, get_main_vandrel_request()}}));
    EXPECT_EQ(frames_of(*second), (Frames{{0, get_main_vandrel_request()}}));
    EXPECT_EQ(new_records(),
              (std::vector<std::string>{settings_line(first->port(), second->port()), kNoRecordLine}));
    EXPECT_EQ(agent_.main_vandrel, text(""));
  }

  // A record found once is shown, and kept, by every later call that finds none; each call asks anew.
  const auto only = vandrel(
      reply_in_turn({{Reply{"put_main_vandrel", record_payload(700)}}, {Reply{"put_main_vandrel", ""}}}));
  tree_.write_settings(AgentTree::settings_for(only->port()));
  const std::string only_settings_line = settings_line("127.0.0.1", std::to_string(only->port()), "", "");
  agent_.connect_vandrel();
  agent_.connect_vandrel();
  tree_.write_settings(no_address_keys);
  agent_.connect_vandrel();

  EXPECT_EQ(frames_of(*only), (Frames{{0, get_main_vandrel_request()}, {1, get_main_vandrel_request()}}));
  EXPECT_EQ(new_records(),
            (std::vector<std::string>{only_settings_line, record_line(700), only_settings_line,
                                      record_line(700), empty_settings_line, record_line(700)}));
  EXPECT_EQ(agent_.main_vandrel, record(700));
}

// The failures that end discovery: one error line and nothing more, the second vandrel not asked,
// the held record kept.
class DiscoveryFailureTest : public DiscoveryTest {
 protected:
  void expect_failure_alone(const std::string& expected_settings_line, std::string_view fragment) {
    const std::vector<std::string> records = new_records();
    ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
    EXPECT_EQ(records[0], expected_settings_line);
    const std::string_view prefix = "ERROR connect vandrel error: ";
    EXPECT_TRUE(records[1].starts_with(prefix)) << records[1];
    EXPECT_GT(records[1].size(), prefix.size()) << "the failure's text is missing";
    EXPECT_NE(records[1].find(fragment), std::string::npos) << records[1];
    EXPECT_EQ(agent_.main_vandrel, held_) << render(agent_.main_vandrel);
    EXPECT_EQ(second_->accepted_connections(), 0);
  }

  std::string second_lines() const {
    return "SECOND_VANDREL_IP = \"127.0.0.1\"\nSECOND_VANDREL_PORT = " + std::to_string(second_->port()) +
           "\n";
  }
  std::string second_port() const { return std::to_string(second_->port()); }

  const Value held_ = Map{{entry("IP", text("127.0.0.1")), entry("PORT", text("1"))}};
  const std::unique_ptr<TestVandrel> second_ = vandrel(answers_once(record_payload(700)));
};

TEST_F(DiscoveryFailureTest, FromTheSettingsOfTheFirstEntryOrAnUnreachableFirstVandrel) {
  const RefusingPort nobody;
  const std::string refusing = std::to_string(nobody.port());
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
    expect_failure_alone(settings_line("127.0.0.1", c.shown_port, "127.0.0.1", second_port()), c.fragment);
  }
}

TEST_F(DiscoveryFailureTest, FromTheExchangeWithTheFirstVandrel) {
  const CertificateAuthority stranger("Stranger");
  struct Case {
    const char* name;
    Credentials presented;
    Script script;
    const char* fragment;
    bool request_read;
  };
  const Case cases[] = {
      {"certificate from an authority outside the trust file", stranger.issue_server(kTestServerName),
       answers_once(record_payload(700)), "certificate verify failed", false},
      {"closed without a reply", credentials_, reply_in_turn({}), "without a reply", true},
      {"reset after the request", credentials_,
       [](VandrelPeer& peer) {
         if (peer.read_frame()) peer.reset();
       },
       "reset", true},
      {"payload that is not MessagePack", credentials_, answers_once("\xc1"), "invalid payload", true},
      {"two values back to back", credentials_, answers_once(record_payload(700) + record_payload(700)),
       "invalid payload", true},
      // Only a broken or hostile peer sends a main record this large; it is not held in memory.
      {"a payload above the limit of a held reply", credentials_,
       answers_once(std::string(link::kHeldPayloadLimit + 1, '\xc0')), "more than the 65536 such a reply may hold",
       true},
      // The tag's text comes from the peer; it must not break the error line either.
      {"date-time tag that does not parse", credentials_,
       answers_once(fixmap(1) + str("__datetime__") + str("x\nERROR forged\x1b[2J")), "invalid payload",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = vandrel_with(c.presented, c.script);
    agent_.main_vandrel = held_;
    tree_.write_settings(AgentTree::settings_for(first->port(), second_->port()));

    agent_.connect_vandrel();

    expect_failure_alone(settings_line(first->port(), second_->port()), c.fragment);
    EXPECT_EQ(first->accepted_connections(), 1);
    EXPECT_EQ(frames_of(*first), c.request_read ? (Frames{{0, get_main_vandrel_request()}}) : Frames{});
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
    const auto first = vandrel(answers_once(c.payload));
    tree_.write_settings(AgentTree::settings_for(first->port()));

    agent_.connect_vandrel();

    EXPECT_EQ(agent_.main_vandrel, c.stored) << render(agent_.main_vandrel);
    EXPECT_EQ(new_records(),
              (std::vector<std::string>{settings_line("127.0.0.1", std::to_string(first->port()), "", ""),
                                        "INFO get main vandrel: " + c.shown}));
  }
}

// ---- discovery inside the service loop ----

TEST_F(DiscoveryTest, AnEmptyMapIsHeldButStartsNoSyncRun) {
  // A sync run would connect to this vandrel again: its second connection would show it.
  const auto only = vandrel(reply_in_turn({{Reply{"put_main_vandrel", fixmap(0)}}}));
  tree_.write_settings(AgentTree::settings_for(only->port()));
  stop_after(1);

  agent_.SvcDoRun();

  EXPECT_EQ(frames_of(*only), (Frames{{0, get_main_vandrel_request()}}));
  EXPECT_EQ(only->accepted_connections(), 1);
  EXPECT_EQ(agent_.main_vandrel, Value(Map{}));
  EXPECT_EQ(new_records(),
            (std::vector<std::string>{settings_line("127.0.0.1", std::to_string(only->port()), "", ""),
                                      "INFO get main vandrel: {}"}));
  EXPECT_EQ(tree_.sleep().sleeps(), (std::vector<std::chrono::seconds>{1s}));
}

TEST_F(DiscoveryTest, EveryPassReadsTheSettingsAfresh) {
  // Both answer with values that count as empty, so that no sync run follows.
  const auto before = vandrel(answers_once(fixmap(0)));
  const auto after = vandrel(answers_once(fixarray(0)));
  tree_.write_settings(AgentTree::settings_for(before->port()));
  stop_after(2, [&](std::size_t) { tree_.write_settings(AgentTree::settings_for(after->port())); });

  agent_.SvcDoRun();

  EXPECT_EQ(frames_of(*before), (Frames{{0, get_main_vandrel_request()}}));
  EXPECT_EQ(frames_of(*after), (Frames{{0, get_main_vandrel_request()}}));
  EXPECT_EQ(
      new_records(),
      (std::vector<std::string>{
          settings_line("127.0.0.1", std::to_string(before->port()), "", ""), "INFO get main vandrel: {}",
          settings_line("127.0.0.1", std::to_string(after->port()), "", ""), "INFO get main vandrel: []"}));
  EXPECT_EQ(agent_.main_vandrel, Value(link::List{}));
  EXPECT_EQ(tree_.sleep().sleeps(), (std::vector<std::chrono::seconds>{1s, 1s}));
}

// The sync vandrel takes the model sync's first request and closes: the run ends, the record is
// dropped, and the next pass asks the discovery vandrel again.
TEST_F(DiscoveryTest, TheSyncRunGoesToTheAddressOfTheRecordAndTheNextPassAsksAgain) {
  const auto sync = vandrel(reply_in_turn({}));
  const auto discovery = vandrel(answers_always(record_payload(sync->port())));
  tree_.write_settings(AgentTree::settings_for(discovery->port()));
  stop_after(2);

  agent_.SvcDoRun();

  EXPECT_EQ(frames_of(*discovery),
            (Frames{{0, get_main_vandrel_request()}, {1, get_main_vandrel_request()}}));
  const std::string model_request = link::encode_frame("get_file_vandrel", "migrate_formflow");
  EXPECT_EQ(frames_of(*sync), (Frames{{0, model_request}, {1, model_request}}));
  const std::vector<std::string> records = new_records();
  ASSERT_EQ(records.size(), 6u) << ::testing::PrintToString(records);
  for (std::size_t pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(records[3 * pass], settings_line("127.0.0.1", std::to_string(discovery->port()), "", ""));
    EXPECT_EQ(records[3 * pass + 1], record_line(sync->port()));
    EXPECT_TRUE(records[3 * pass + 2].starts_with("ERROR ")) << records[3 * pass + 2];
    EXPECT_FALSE(records[3 * pass + 2].starts_with("ERROR connect vandrel error")) << records[3 * pass + 2];
  }
  EXPECT_EQ(agent_.main_vandrel, text(""));
  EXPECT_TRUE(agent_.first_run);
  EXPECT_EQ(tree_.sleep().sleeps(), (std::vector<std::chrono::seconds>{1s, 1s}));
}

TEST_F(DiscoveryTest, AFailedDiscoveryStillLetsThePassSyncWithTheRecordItHolds) {
  const auto sync = vandrel(reply_in_turn({}));
  agent_.main_vandrel = record(sync->port());
  tree_.write_settings("VANDREL_IP = \"127.0.0.1\"\nVANDREL_PORT = seven\n");
  stop_after(1);

  agent_.SvcDoRun();

  EXPECT_EQ(frames_of(*sync), (Frames{{0, link::encode_frame("get_file_vandrel", "migrate_formflow")}}));
  const std::vector<std::string> records = new_records();
  ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0], settings_line("127.0.0.1", "seven", "", ""));
  EXPECT_TRUE(records[1].starts_with("ERROR connect vandrel error: ")) << records[1];
  EXPECT_FALSE(records[2].starts_with("ERROR connect vandrel error")) << records[2];
  EXPECT_EQ(agent_.main_vandrel, text(""));
}

}  // namespace
}  // namespace vandrel::agent

namespace vandrel::agent {
namespace {

// A vandrel's record whose address and port hold terminal controls: the failure texts that reach
// the log through discovery and the service loop show them as '?'.
TEST_F(DiscoveryTest, ControlCharactersFromARecordNeverReachTheLog) {
  const auto first = vandrel(answers_once(fixmap(2) + str("IP") + str("\x1b[2Jx") + str("PORT") + str("7\x1b")));
  tree_.write_settings(AgentTree::settings_for(first->port()));
  stop_after(1);

  agent_.SvcDoRun();

  const std::vector<std::string> records = new_records();
  ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[1], "INFO get main vandrel: {'IP': '\\x1b[2Jx', 'PORT': '7\\x1b'}");
  EXPECT_EQ(records[2], "ERROR port '7?' is not a decimal whole number");
}

}  // namespace
}  // namespace vandrel::agent
