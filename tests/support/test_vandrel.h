// A vandrel for tests: a TLS server on 127.0.0.1 at an ephemeral port, on a background thread.
// It serves one connection at a time, running a script on each (see VandrelPeer); a later
// connection waits until the script of the one before has ended. It records every frame it reads,
// byte for byte, with its connection's index. Its waits are bounded, and its destructor cuts a
// stalled or blocked script short and joins at once, so tests never hang on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/connection.h"
#include "link/frame.h"
#include "link/link_settings.h"
#include "link/socket.h"
#include "link/tls_context.h"
#include "support/recorded_frame.h"
#include "support/test_certs.h"

namespace vandrel::testing {

// How long the waiting helpers below wait before they give up.
inline constexpr std::chrono::milliseconds kWaitLimit{5000};

// Link settings for the client side of tests: kTestServerName, and time-outs of a few seconds so
// that a test that goes wrong fails instead of hanging.
link::LinkSettings test_link_settings();

// Makes a root authority, installs its certificate as the trust file `trust_file`, and returns a
// server certificate for kTestServerName issued by it.
Credentials trusted_vandrel_credentials(const std::filesystem::path& trust_file);

// One frame to send in answer to a request.
struct Reply {
  std::string action;
  std::string payload;
};

class TestVandrel;

// The vandrel's end of one connection, handed to a script. Methods fail (throw) once the
// connection is closed; a script that throws ends its connection, and the failure is recorded.
class VandrelPeer {
 public:
  VandrelPeer(const VandrelPeer&) = delete;
  VandrelPeer& operator=(const VandrelPeer&) = delete;

  // The connection's index: 0 for the first one the vandrel accepted.
  int index() const { return index_; }
  bool is_open() const { return connection_.has_value(); }

  // Reads one frame like recv_msg, recording it when it is whole.
  std::optional<link::ReceivedFrame> read_frame();
  void write_frame(std::string_view action, std::string_view payload = {});
  // Writes bytes as they are, for broken or partial frames.
  void write_raw(std::string_view bytes);
  // Sends the TLS closing alert, then closes the socket.
  void close();
  // Closes the socket without a closing alert.
  void close_without_notify();
  // Closes with a TCP reset (SO_LINGER 0).
  void reset();
  // Writes a fatal TLS alert record past the session, straight onto the socket (as a broken TLS
  // stack or a meddler on the path might), then closes.
  void send_fatal_alert();
  // Neither reads nor writes again until the vandrel is destroyed; the connection stays open.
  void stall();

 private:
  friend class TestVandrel;
  VandrelPeer(TestVandrel& vandrel, link::Connection connection, int index);
  link::Connection& open_connection();
  void drop_connection();

  TestVandrel& vandrel_;
  std::optional<link::Connection> connection_;
  int index_;
};

using Script = std::function<void(VandrelPeer&)>;
// The replies to one request; `connection` is the index of the connection it came on.
using Responder =
    std::function<std::vector<Reply>(const link::ReceivedFrame& request, int connection)>;

// Reads requests until the client ends the stream and answers each with the responder's replies,
// in order (none at all when it returns an empty list).
Script answer_requests(Responder responder);

// Connection i answers its k-th request with replies_by_connection[i][k]. When its list is used
// up (or it has none) it reads one more request, if the client sends one, and closes with a
// closing alert; so the client's next exchange finds no frame.
Script reply_in_turn(std::vector<std::vector<Reply>> replies_by_connection);

struct VandrelOptions {
  Credentials credentials;  // the certificate (with its chain) and key the vandrel presents
  Script script;            // run on every connection; by default it reads and never replies
  // Highest TLS version offered, an OpenSSL constant such as TLS1_1_VERSION; lower versions are
  // then allowed too. By default the library's usual range.
  std::optional<int> max_tls_version;
  // Connections for which this says true are closed at once after the accept, with no handshake.
  std::function<bool(int index)> drop_before_handshake = {};
  // Whether frames and failures are kept for frames() and failures(); a long run turns it off so
  // that its memory stays flat.
  bool keep_records = true;
};

class TestVandrel {
 public:
  explicit TestVandrel(VandrelOptions options);
  ~TestVandrel();
  TestVandrel(const TestVandrel&) = delete;
  TestVandrel& operator=(const TestVandrel&) = delete;

  std::uint16_t port() const { return port_; }
  // TCP connections accepted so far, including those whose handshake then failed.
  int accepted_connections() const;
  std::vector<RecordedFrame> frames() const;
  // Failures on the vandrel's side (handshakes refused, scripts that threw), each as
  // "connection <index>: <text>".
  std::vector<std::string> failures() const;

  // Wait until that many connections were accepted or frames recorded, or `limit` has passed.
  bool wait_for_connections(int count, std::chrono::milliseconds limit = kWaitLimit) const;
  // Wait until every connection accepted so far has been served to its end and closed.
  bool wait_until_idle(std::chrono::milliseconds limit = kWaitLimit) const;
  std::vector<RecordedFrame> wait_for_frames(std::size_t count,
                                             std::chrono::milliseconds limit = kWaitLimit) const;

 private:
  friend class VandrelPeer;
  void serve();
  void serve_connection(link::Socket accepted, int index);
  void record_frame(int index, std::string bytes);
  void record_failure(int index, const std::string& text);
  // Closes the duplicate descriptor that lets the destructor cut a blocked script short.
  void forget_active_socket();
  void wait_until_stopped();

  VandrelOptions options_;
  link::TlsContext context_;
  link::Socket listener_;
  link::Socket wake_reader_;
  link::Socket wake_writer_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  int accepted_ = 0;
  int served_ = 0;
  std::vector<RecordedFrame> frames_;
  std::vector<std::string> failures_;
  link::Socket active_;

  std::thread thread_;
};

// A client connection to `vandrel` at 127.0.0.1, opened with create_socket_client and `trust_file`.
link::Connection connect_to(const TestVandrel& vandrel, const std::filesystem::path& trust_file,
                            const link::LinkSettings& settings = test_link_settings());

}  // namespace vandrel::testing
