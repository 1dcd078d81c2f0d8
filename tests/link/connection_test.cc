#include "link/connection.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "support/fake_clock.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/test_vandrel.h"

namespace vandrel::link {
namespace {

using testing::CertificateAuthority;
using testing::Credentials;
using testing::install_trust_file;
using testing::kTestServerName;
using testing::Reply;
using testing::TempDir;
using testing::test_link_settings;
using testing::TestVandrel;
using testing::VandrelOptions;
using testing::VandrelPeer;
using testing::PrivateMount;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Answers every request with one frame, so that a test can see an exchange go through.
testing::Script answer_with_ok() {
  return testing::answer_requests(
      [](const ReceivedFrame&, int) { return std::vector<Reply>{{"reply", "ok"}}; });
}

void expect_exchange(Connection& connection) {
  send_msg(connection, "get_main_vandrel", "");
  EXPECT_EQ(recv_msg(connection), (ReceivedFrame{"reply", "ok"}));
}

// The failure text of `open`, or a test failure when it opens.
template <typename Open>
std::string failure_of(Open open) {
  try {
    open();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "the connection opened";
  return "";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  Socket probe = make_tcp_socket();
  sockaddr_in address = resolve_ipv4("127.0.0.1", 0);
  socklen_t length = sizeof address;
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot bind";
  }
  return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 that never accepts: the kernel completes TCP connections to it,
// and nothing ever answers on them.
struct SilentListener {
  explicit SilentListener(int backlog) {
    sockaddr_in address = resolve_ipv4("127.0.0.1", 0);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket.get(), backlog) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port = ntohs(address.sin_port);
  }
  Socket socket = make_tcp_socket();
  std::uint16_t port = 0;
};

class ConnectionTest : public ::testing::Test {
 protected:
  std::filesystem::path trust_file() const { return dir_.path() / "server.crt"; }
  TempDir dir_;
};

TEST_F(ConnectionTest, ThePortMayComeAsNumberOrTextAndTheHostAsAddressOrName) {
  const Credentials credentials = testing::trusted_vandrel_credentials(trust_file());
  TestVandrel vandrel(VandrelOptions{credentials, answer_with_ok(), std::nullopt});
  const std::uint16_t port = vandrel.port();
  struct Case {
    const char* host;
    Value port;
  };
  const Case cases[] = {
      {"127.0.0.1", make_integer(port)},
      {"127.0.0.1", static_cast<double>(port) + 0.75},
      {"127.0.0.1", std::to_string(port)},
      {"127.0.0.1", "  " + std::to_string(port) + " "},
      {"127.0.0.1", "\t+" + std::to_string(port) + "\r\n"},
      {"localhost", make_integer(port)},
  };
  for (const auto& c : cases) {
    Connection connection = create_socket_client(c.host, c.port, trust_file(), test_link_settings());
    expect_exchange(connection);
  }
  Connection by_number = create_socket_client("127.0.0.1", port, trust_file(), test_link_settings());
  expect_exchange(by_number);
  EXPECT_EQ(vandrel.accepted_connections(), static_cast<int>(std::size(cases)) + 1);
}

TEST_F(ConnectionTest, ATrustFileThatYieldsNoCertificateFailsBeforeAnySocket) {
  const CertificateAuthority authority;
  TestVandrel vandrel(VandrelOptions{authority.issue_server(kTestServerName), answer_with_ok(),
                                     std::nullopt});
  struct Case {
    const char* name;
    std::function<void()> lay_out;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", [] {}, "No such file or directory"},
      {"a folder", [&] { std::filesystem::create_directories(trust_file()); }, "not a regular file"},
      // Refused at once: nobody will ever write to it.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(trust_file().c_str(), 0600), 0); }, "not a regular file"},
      {"empty", [&] { install_trust_file(trust_file(), ""); }, "no certificate in it"},
      {"plain text", [&] { install_trust_file(trust_file(), "not a certificate\n"); },
       "no certificate in it"},
      {"a key alone",
       [&] { install_trust_file(trust_file(), authority.issue_server("x").key_pem); },
       "no certificate in it"},
      {"a broken certificate",
       [&] {
         install_trust_file(trust_file(),
                            "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
       },
       ""},
  };
  // What the TLS library sets up once per process (and what the sanitizers keep open a moment at
  // its start) is not counted: the count starts after a first failed opening.
  failure_of([&] { testing::connect_to(vandrel, trust_file()); });
  for (const auto& c : cases) {
    std::filesystem::remove_all(trust_file());
    c.lay_out();
    const std::size_t descriptors = open_descriptors();
    const std::string failure = failure_of([&] { testing::connect_to(vandrel, trust_file()); });
    EXPECT_TRUE(contains(failure, "cannot load trust file " + trust_file().string() + ": "))
        << c.name << ": " << failure;
    EXPECT_TRUE(contains(failure, c.reason)) << c.name << ": " << failure;
    // A failed opening leaves no descriptor of its own behind.
    EXPECT_LE(open_descriptors(), descriptors) << c.name;
  }
  // Had any of them reached the vandrel, this would not be its first connection.
  std::filesystem::remove_all(trust_file());
  install_trust_file(trust_file(), authority.certificate_pem());
  Connection connection = testing::connect_to(vandrel, trust_file());
  expect_exchange(connection);
  ASSERT_EQ(vandrel.frames().size(), 1u);
  EXPECT_EQ(vandrel.frames()[0].connection, 0);
  EXPECT_EQ(vandrel.accepted_connections(), 1);
}

TEST_F(ConnectionTest, AcceptsAnyTrustedCertificateAsTheEndOfTheChain) {
  const CertificateAuthority root("Root");
  const CertificateAuthority intermediate = root.issue_intermediate("Intermediate");
  const CertificateAuthority stranger("Stranger");
  const Credentials under_intermediate = intermediate.issue_server(kTestServerName);
  Credentials leaf_alone = under_intermediate;
  leaf_alone.chain_pem.clear();
  const Credentials self_signed = testing::self_signed_server(kTestServerName);
  struct Case {
    const char* name;
    Credentials served;
    std::string trusted;
  };
  const Case cases[] = {
      {"root", root.issue_server(kTestServerName), root.certificate_pem()},
      {"root, with an intermediate sent along", under_intermediate, root.certificate_pem()},
      {"intermediate alone", under_intermediate, intermediate.certificate_pem()},
      {"intermediate alone, leaf sent alone", leaf_alone, intermediate.certificate_pem()},
      {"the vandrel's own self-signed certificate", self_signed, self_signed.certificate_pem},
      {"the right authority second in the file", root.issue_server(kTestServerName),
       stranger.certificate_pem() + root.certificate_pem()},
  };
  for (const auto& c : cases) {
    TestVandrel vandrel(VandrelOptions{c.served, answer_with_ok(), std::nullopt});
    install_trust_file(trust_file(), c.trusted);
    try {
      Connection connection = testing::connect_to(vandrel, trust_file());
      expect_exchange(connection);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST_F(ConnectionTest, RefusesACertificateThatDoesNotVerifyForTheExpectedName) {
  const CertificateAuthority trusted("Trusted");
  const CertificateAuthority stranger("Stranger");
  struct Case {
    const char* name;
    Credentials served;
    const char* verdict;
  };
  const Case cases[] = {
      {"another name", trusted.issue_server("other.test"), "hostname mismatch"},
      // The address dialled plays no part in the name check.
      {"the dialled address as name", trusted.issue_server("127.0.0.1"), "hostname mismatch"},
      {"an untrusted authority", stranger.issue_server(kTestServerName),
       "unable to get local issuer certificate"},
      {"an untrusted self-signed certificate", testing::self_signed_server(kTestServerName),
       "self"},
  };
  install_trust_file(trust_file(), trusted.certificate_pem());
  for (const auto& c : cases) {
    const std::size_t descriptors = open_descriptors();
    {
      TestVandrel vandrel(VandrelOptions{c.served, answer_with_ok(), std::nullopt});
      const std::string failure = failure_of([&] { testing::connect_to(vandrel, trust_file()); });
      const std::string peer = "127.0.0.1:" + std::to_string(vandrel.port());
      EXPECT_TRUE(contains(failure, "TLS handshake with " + peer + " failed: ")) << failure;
      EXPECT_TRUE(contains(failure, "certificate verify failed")) << c.name << ": " << failure;
      EXPECT_TRUE(contains(failure, c.verdict)) << c.name << ": " << failure;
    }
    EXPECT_EQ(open_descriptors(), descriptors) << c.name;
  }
}

TEST_F(ConnectionTest, AWildcardStandsForAWholeLabelOnly) {
  const CertificateAuthority trusted("Trusted");
  install_trust_file(trust_file(), trusted.certificate_pem());
  link::LinkSettings settings = testing::test_link_settings();
  settings.expected_server_name = "vandrel.example.test";
  {
    TestVandrel whole(VandrelOptions{trusted.issue_server("*.example.test"), answer_with_ok(), std::nullopt});
    EXPECT_NO_THROW(testing::connect_to(whole, trust_file(), settings));
  }
  TestVandrel partial(VandrelOptions{trusted.issue_server("vand*.example.test"), answer_with_ok(), std::nullopt});
  const std::string failure = failure_of([&] { testing::connect_to(partial, trust_file(), settings); });
  EXPECT_TRUE(contains(failure, "hostname mismatch")) << failure;
}

TEST_F(ConnectionTest, AReplacedTrustFileCountsFromTheNextConnection) {
  const CertificateAuthority vandrel_authority("Vandrel authority");
  const CertificateAuthority other_authority("Other authority");
  TestVandrel vandrel(VandrelOptions{vandrel_authority.issue_server(kTestServerName),
                                     answer_with_ok(), std::nullopt});
  const auto refused = [&] {
    const std::string failure = failure_of([&] { testing::connect_to(vandrel, trust_file()); });
    EXPECT_TRUE(contains(failure, "certificate verify failed")) << failure;
  };
  install_trust_file(trust_file(), other_authority.certificate_pem());
  refused();
  install_trust_file(trust_file(), vandrel_authority.certificate_pem());
  {
    Connection trusted = testing::connect_to(vandrel, trust_file());
    expect_exchange(trusted);
  }
  install_trust_file(trust_file(), other_authority.certificate_pem());
  refused();
}

TEST_F(ConnectionTest, RefusesAPeerThatOffersNothingNewerThanTls11) {
  const Credentials credentials = testing::trusted_vandrel_credentials(trust_file());
  TestVandrel vandrel(VandrelOptions{credentials, answer_with_ok(), TLS1_1_VERSION});
  {
    // First make sure this OpenSSL can speak TLS 1.1 at all, so that a refusal below is ours.
    const TlsContext permissive(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(permissive);
    SSL_CTX_set_security_level(permissive.get(), 0);
    SSL_CTX_set_min_proto_version(permissive.get(), TLS1_VERSION);
    Socket socket = make_tcp_socket();
    connect_within(socket, resolve_ipv4("127.0.0.1", vandrel.port()), std::chrono::seconds(3),
                   "probe");
    try {
      Connection::handshake_as_client(std::move(socket), *permissive.get(), test_link_settings(),
                                      "probe");
    } catch (const std::exception& e) {
      GTEST_SKIP() << "the local OpenSSL cannot act as a TLS 1.1 server: " << e.what();
    }
  }
  const std::string failure = failure_of([&] { testing::connect_to(vandrel, trust_file()); });
  EXPECT_TRUE(contains(failure, "TLS handshake with 127.0.0.1:")) << failure;
  EXPECT_TRUE(contains(failure, "protocol")) << failure;
}

TEST_F(ConnectionTest, OpeningFailuresNameTheStepAndLeaveNoDescriptorOpen) {
  testing::trusted_vandrel_credentials(trust_file());
  const std::uint16_t nobody = closed_port();
  struct Case {
    const char* name;
    const char* host;
    Value port;
    std::string failure;
  };
  const Case cases[] = {
      {"refused", "127.0.0.1", make_integer(nobody),
       "connect to 127.0.0.1:" + std::to_string(nobody) + " failed: Connection refused"},
      {"port not a number", "127.0.0.1", std::string("abc"), "'abc'"},
      {"port out of range", "127.0.0.1", make_integer(70000), "70000"},
      {"empty host", "", make_integer(nobody), "cannot resolve host ''"},
  };
  for (const auto& c : cases) {
    const std::size_t descriptors = open_descriptors();
    const std::string failure = failure_of(
        [&] { create_socket_client(c.host, c.port, trust_file(), test_link_settings()); });
    EXPECT_TRUE(contains(failure, c.failure)) << c.name << ": " << failure;
    EXPECT_EQ(open_descriptors(), descriptors) << c.name;
  }
}

// The time-outs of connecting and of the handshake are counted on a clock that moves half of the
// time-out at each look: the opening waits once, for what is left, and then gives up, so that a
// peer that would hold it for ever fails it after a known number of looks.
TEST_F(ConnectionTest, APeerThatNeverCompletesTheHandshakeFailsWithinTheHandshakeTimeout) {
  testing::trusted_vandrel_credentials(trust_file());
  const SilentListener silent(4);
  LinkSettings settings = test_link_settings();
  settings.handshake_timeout = std::chrono::milliseconds(200);
  testing::TickingClock clock(settings.handshake_timeout / 2);
  settings.clock = clock.as_steady_now();
  const std::size_t descriptors = open_descriptors();
  const std::string failure = failure_of(
      [&] { create_socket_client("127.0.0.1", silent.port, trust_file(), settings); });
  EXPECT_TRUE(contains(failure, "TLS handshake with 127.0.0.1:" + std::to_string(silent.port) +
                                    " timed out"))
      << failure;
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(ConnectionTest, AConnectThatIsNeverAnsweredFailsWithinTheConnectTimeout) {
  testing::trusted_vandrel_credentials(trust_file());
  // With a backlog of 0 the kernel queues one connection and drops the handshakes of later ones.
  const SilentListener full(0);
  Socket queued = make_tcp_socket();
  connect_within(queued, resolve_ipv4("127.0.0.1", full.port), std::chrono::seconds(3), "queued");
  LinkSettings settings = test_link_settings();
  settings.connect_timeout = std::chrono::milliseconds(200);
  testing::TickingClock clock(settings.connect_timeout / 2);
  settings.clock = clock.as_steady_now();
  const std::size_t descriptors = open_descriptors();
  const std::string failure =
      failure_of([&] { create_socket_client("127.0.0.1", full.port, trust_file(), settings); });
  EXPECT_TRUE(contains(failure, "connect to 127.0.0.1:" + std::to_string(full.port) +
                                    " failed: timed out after 200 ms"))
      << failure;
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(ConnectionTest, AStalledPeerFailsAReadOrWriteAfterTheIoTimeout) {
  const Credentials credentials = testing::trusted_vandrel_credentials(trust_file());
  LinkSettings settings = test_link_settings();
  settings.io_timeout = std::chrono::milliseconds(200);
  {
    TestVandrel vandrel(VandrelOptions{credentials, [](VandrelPeer& peer) {
                                         peer.read_frame();
                                         peer.stall();
                                       },
                                       std::nullopt});
    Connection connection = testing::connect_to(vandrel, trust_file(), settings);
    send_msg(connection, "get_patch_unixtime", "");
    // The kernel's wait, on its own clock: the text says that it, not the reply's time-out, ended it.
    EXPECT_EQ(failure_of([&] { recv_msg(connection); }),
              "reading from 127.0.0.1:" + std::to_string(vandrel.port()) + " timed out: nothing came for 200 ms");
  }
  {
    TestVandrel vandrel(
        VandrelOptions{credentials, [](VandrelPeer& peer) { peer.stall(); }, std::nullopt});
    Connection connection = testing::connect_to(vandrel, trust_file(), settings);
    // More than the socket buffers of both ends hold, so that the write stops moving.
    const std::string payload(48 * 1024 * 1024, 'p');
    EXPECT_EQ(failure_of([&] { send_msg(connection, "put_file_vandrel", payload); }),
              "writing to 127.0.0.1:" + std::to_string(vandrel.port()) + " timed out: nothing went out for 200 ms");
  }
}

// With a heartbeat, every wait of the link goes in slices and the heartbeat comes whenever its
// interval has passed: while a reply is awaited, while one trickles in (no slice ever runs out),
// in a read that nothing answers (which still ends at the I/O time-out), and in a handshake that
// is never answered. The peers wait for the heartbeats they expect, not for a time.
TEST_F(ConnectionTest, WaitsWithAHeartbeatGoInSlicesAndStillEndInTime) {
  const Credentials credentials = testing::trusted_vandrel_credentials(trust_file());
  std::atomic<int> beats{0};
  LinkSettings settings = test_link_settings();
  settings.heartbeat_interval = std::chrono::milliseconds(20);
  settings.heartbeat = [&beats] { ++beats; };
  // Until `count` heartbeats have come, or a few seconds have passed (the test then fails).
  const auto await_beats = [&beats](int count) {
    for (int look = 0; look < 1000 && beats < count; ++look) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // One request to a vandrel that answers with `answer` (after the request is read): the reply
  // `payload` is read whole, with three heartbeats or more on the way.
  const auto expect_reply_after_beats = [&](const std::function<void(VandrelPeer&)>& answer, const std::string& payload) {
    TestVandrel vandrel(VandrelOptions{credentials,
                                       [&](VandrelPeer& peer) {
                                         peer.read_frame();
                                         answer(peer);
                                         peer.read_frame();
                                       },
                                       std::nullopt});
    Connection connection = testing::connect_to(vandrel, trust_file(), settings);
    beats = 0;
    send_msg(connection, "get_main_vandrel", "");
    const std::optional<ReceivedFrame> reply = recv_msg(connection);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->payload, std::optional<std::string>(payload));
    EXPECT_GE(beats, 3);
  };
  // The reply comes once the client has had three heartbeats while it waited.
  expect_reply_after_beats(
      [&](VandrelPeer& peer) {
        await_beats(3);
        peer.write_frame("reply", "late");
      },
      "late");
  // The reply trickles in a byte every 2 ms, faster than a slice of 10 ms runs out, until the
  // client has had three heartbeats; then the rest comes.
  const std::string trickled = encode_frame("reply", std::string(64, 't'));
  expect_reply_after_beats(
      [&](VandrelPeer& peer) {
        std::size_t at = 0;
        for (int look = 0; look < 2500 && beats < 3 && at + 1 < trickled.size(); ++look) {
          peer.write_raw(std::string_view(trickled).substr(at++, 1));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        peer.write_raw(std::string_view(trickled).substr(at));
      },
      std::string(64, 't'));
  {
    // Nothing comes: the I/O time-out, counted on the settings' clock (a tick of 50 ms a look),
    // ends the read, with heartbeats on the way.
    TestVandrel vandrel(VandrelOptions{credentials,
                                       [](VandrelPeer& peer) {
                                         peer.read_frame();
                                         peer.stall();
                                       },
                                       std::nullopt});
    LinkSettings ticking = settings;
    testing::TickingClock clock(std::chrono::milliseconds(50));
    ticking.clock = clock.as_steady_now();
    ticking.io_timeout = std::chrono::milliseconds(200);
    Connection quiet = testing::connect_to(vandrel, trust_file(), ticking);
    beats = 0;
    send_msg(quiet, "get_patch_unixtime", "");
    EXPECT_EQ(failure_of([&] { recv_msg(quiet); }),
              "reading from 127.0.0.1:" + std::to_string(vandrel.port()) + " timed out: nothing came for 200 ms");
    EXPECT_GE(beats, 2);
  }
  {
    // A peer that takes the connection and never answers the handshake: on a clock that ticks
    // 20 ms a look, the handshake's 100 ms pass after a few slices, each ended by a heartbeat.
    const SilentListener silent(4);
    LinkSettings handshake = settings;
    testing::TickingClock clock(std::chrono::milliseconds(20));
    handshake.clock = clock.as_steady_now();
    handshake.handshake_timeout = std::chrono::milliseconds(100);
    beats = 0;
    const std::string failure =
        failure_of([&] { create_socket_client("127.0.0.1", silent.port, trust_file(), handshake); });
    EXPECT_TRUE(contains(failure, "TLS handshake with 127.0.0.1:" + std::to_string(silent.port) + " timed out"))
        << failure;
    EXPECT_GE(beats, 3);
  }
}

// Writes `bytes` in pieces of `piece` bytes with `pause` after each, ignoring a client that has
// gone meanwhile.
void trickle(VandrelPeer& peer, const std::string& bytes, std::size_t piece,
             std::chrono::milliseconds pause) {
  try {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      peer.write_raw(std::string_view(bytes).substr(at, piece));
      std::this_thread::sleep_for(pause);
    }
  } catch (const std::runtime_error&) {
  }
}

TEST_F(ConnectionTest, AReplyMustBeWholeWithinTheReplyTimeoutHoweverSteadilyItComes) {
  const Credentials credentials = testing::trusted_vandrel_credentials(trust_file());
  LinkSettings settings = test_link_settings();
  settings.io_timeout = std::chrono::milliseconds(300);
  settings.reply_timeout = std::chrono::milliseconds(600);
  // On this clock the reply's time passes at the second read after its start (and the opening's
  // time-outs of some seconds leave it room for several looks).
  testing::TickingClock clock(std::chrono::milliseconds(300));
  // One byte every 100 ms: every read makes progress, the whole takes 2.6 s.
  TestVandrel vandrel(VandrelOptions{credentials,
                                     [](VandrelPeer& peer) {
                                       peer.read_frame();
                                       trickle(peer, encode_frame("reply", "ok"), 1,
                                               std::chrono::milliseconds(100));
                                     },
                                     std::nullopt});
  settings.clock = clock.as_steady_now();
  Connection connection = testing::connect_to(vandrel, trust_file(), settings);
  send_msg(connection, "get_main_vandrel", "");
  const std::string failure = failure_of([&] { recv_msg(connection); });
  EXPECT_TRUE(contains(failure, "reading from 127.0.0.1:" + std::to_string(vandrel.port()) +
                                    " timed out: the reply was not whole within 600 ms"))
      << failure;
}

TEST_F(ConnectionTest, EachPieceOfAStreamedPayloadHasTheReplyTimeoutToItself) {
  const Credentials credentials = testing::trusted_vandrel_credentials(trust_file());
  LinkSettings settings = test_link_settings();
  settings.reply_timeout = std::chrono::milliseconds(600);
  const std::string content(3000, 'c');
  // Three pieces of 1000 bytes, 400 ms apart: 800 ms in all, each piece well within 600 ms.
  TestVandrel vandrel(VandrelOptions{credentials,
                                     [&content](VandrelPeer& peer) {
                                       peer.read_frame();
                                       trickle(peer, encode_frame("put_file_vandrel", content), 1024,
                                               std::chrono::milliseconds(400));
                                     },
                                     std::nullopt});
  {
    Connection connection = testing::connect_to(vandrel, trust_file(), settings);
    send_msg(connection, "get_file_vandrel", "set");
    const std::optional<FrameHeader> header = recv_header(connection);
    ASSERT_TRUE(header);
    PayloadReader reader(connection, header->payload_length);
    std::string got;
    char buffer[1000];
    while (reader.remaining() > 0) got.append(buffer, reader.read(buffer, sizeof buffer));
    EXPECT_EQ(got, content);
  }
  // Asked for all 3000 bytes at once, the same payload takes too long.
  Connection connection = testing::connect_to(vandrel, trust_file(), settings);
  send_msg(connection, "get_file_vandrel", "set");
  const std::optional<FrameHeader> header = recv_header(connection);
  ASSERT_TRUE(header);
  PayloadReader reader(connection, header->payload_length);
  std::string whole(content.size(), '\0');
  const std::string failure = failure_of([&] { reader.read(whole.data(), whole.size()); });
  EXPECT_TRUE(contains(failure, "the reply was not whole within 600 ms")) << failure;
}

// A name server on 127.0.0.1 that takes every question and never answers.
struct MuteNameServer {
  MuteNameServer() : socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = resolve_ipv4("127.0.0.1", 53);
    bound = socket && ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  Socket socket;
  bool bound = false;
};

TEST_F(ConnectionTest, LookingUpANameCountsAgainstTheConnectTimeout) {
  if (!PrivateMount::available()) GTEST_SKIP() << "needs root for a resolver configuration of its own";
  const MuteNameServer name_server;
  if (!name_server.bound) GTEST_SKIP() << "port 53 on 127.0.0.1 is taken";
  testing::trusted_vandrel_credentials(trust_file());
  const auto resolver_conf = dir_.path() / "resolv.conf";
  std::ofstream(resolver_conf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  const PrivateMount resolver = PrivateMount::file_over(resolver_conf, "/etc/resolv.conf");
  LinkSettings settings = test_link_settings();
  settings.connect_timeout = std::chrono::milliseconds(300);
  // The resolver alone would wait 10 s; on this clock the time-out has passed at the second look.
  testing::TickingClock clock(settings.connect_timeout / 2);
  settings.clock = clock.as_steady_now();
  const std::string failure = failure_of(
      [&] { create_socket_client("vandrel-main.example", 700, trust_file(), settings); });
  EXPECT_EQ(failure, "cannot resolve host 'vandrel-main.example': timed out after 300 ms");
}

TEST_F(ConnectionTest, AfterTheVandrelHasClosedTheNextExchangeFindsNoFrame) {
  const Credentials credentials = testing::trusted_vandrel_credentials(trust_file());
  TestVandrel vandrel(VandrelOptions{
      credentials, testing::reply_in_turn({{{"first", "1"}, {"second", "2"}}, {{"third", "3"}}}),
      std::nullopt});
  {
    Connection connection = testing::connect_to(vandrel, trust_file());
    send_msg(connection, "get_patch_unixtime", "");
    EXPECT_EQ(recv_msg(connection), (ReceivedFrame{"first", "1"}));
    send_msg(connection, "get_patch_unixtime", "");
    EXPECT_EQ(recv_msg(connection), (ReceivedFrame{"second", "2"}));
    send_msg(connection, "get_patch_unixtime", "");
    EXPECT_EQ(recv_msg(connection), std::nullopt);
  }
  Connection connection = testing::connect_to(vandrel, trust_file());
  send_msg(connection, "get_main_vandrel", "");
  EXPECT_EQ(recv_msg(connection), (ReceivedFrame{"third", "3"}));

  const auto frames = vandrel.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].connection, 0);
  EXPECT_EQ(frames[3].connection, 1);
  EXPECT_EQ(frames[3].action(), "get_main_vandrel");
  EXPECT_TRUE(vandrel.failures().empty());
}

// What a client connection knows of the certificates after its handshake: the peer's first, then
// every certificate of the trust file; the agent warns of the first of them to expire.
TEST_F(ConnectionTest, TheHandshakeTellsThePeersCertificateThenTheTrustFiles) {
  const CertificateAuthority authority("Vandrel Test Root");
  install_trust_file(trust_file(), authority.certificate_pem());
  TestVandrel vandrel(VandrelOptions{authority.issue_server(kTestServerName), answer_with_ok(), std::nullopt});
  const Connection connection = testing::connect_to(vandrel, trust_file());
  const std::vector<CertificateInfo>& certificates = connection.certificates();
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(certificates[0].subject, "CN=" + std::string(kTestServerName));
  EXPECT_EQ(certificates[0].names, std::vector<std::string>{kTestServerName});
  EXPECT_EQ(certificates[1].subject, "CN=Vandrel Test Root");
}

// A peer that goes in the middle of a reply: with or without a closing alert the stream has ended
// (the payload is missing); a reset or a fatal alert is a failure of the stream itself, whose
// text the scripted vandrels of the agent's tests give too.
TEST_F(ConnectionTest, APeerThatGoesInsideAReplyEndsTheStreamOrFailsIt) {
  const Credentials credentials = testing::trusted_vandrel_credentials(trust_file());
  struct Case {
    const char* name;
    void (*ending)(VandrelPeer&);
    const char* failure;  // nullptr: the stream ends
  };
  const Case cases[] = {
      {"closing alert", [](VandrelPeer& peer) { peer.close(); }, nullptr},
      {"no closing alert", [](VandrelPeer& peer) { peer.close_without_notify(); }, nullptr},
      {"reset", [](VandrelPeer& peer) { peer.reset(); }, "connection with 127.0.0.1:@ was reset"},
      {"fatal alert", [](VandrelPeer& peer) { peer.send_fatal_alert(); }, "reading from 127.0.0.1:@ failed: bad record type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestVandrel vandrel(VandrelOptions{credentials,
                                       [&c](VandrelPeer& peer) {
                                         if (!peer.read_frame()) return;
                                         peer.write_raw(encode_frame("put_main_vandrel", "0123456789")
                                                            .substr(0, kFrameHeaderSize + 3));
                                         c.ending(peer);
                                       },
                                       std::nullopt});
    Connection connection = testing::connect_to(vandrel, trust_file());
    send_msg(connection, "get_main_vandrel", "");
    if (c.failure == nullptr) {
      EXPECT_EQ(recv_msg(connection), (ReceivedFrame{"put_main_vandrel", std::nullopt}));
      continue;
    }
    std::string expected = c.failure;
    expected.replace(expected.find('@'), 1, std::to_string(vandrel.port()));
    try {
      recv_msg(connection);
      ADD_FAILURE() << "no failure";
    } catch (const StreamFailure& failure) {
      EXPECT_EQ(std::string(failure.what()), expected);
    }
  }
}

TEST_F(ConnectionTest, WritingToAPeerThatHasGoneFailsTheStepOnly) {
  const Credentials credentials = testing::trusted_vandrel_credentials(trust_file());
  TestVandrel vandrel(
      VandrelOptions{credentials, [](VandrelPeer& peer) { peer.reset(); }, std::nullopt});
  Connection connection = testing::connect_to(vandrel, trust_file());
  // Reading takes the reset, so that the writes below meet a socket that is already closed.
  EXPECT_THROW(recv_msg(connection), std::runtime_error);
  bool failed = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      send_msg(connection, "get_patch_unixtime", "");
    } catch (const std::runtime_error& failure) {
      failed = true;
      EXPECT_NE(std::string(failure.what()).find("writing to 127.0.0.1:"), std::string::npos) << failure.what();
    }
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace vandrel::link
