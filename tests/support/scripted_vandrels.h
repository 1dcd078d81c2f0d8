// Vandrels in memory, for tests of the agent's logic: a connector whose links reach scripted
// vandrels without sockets, TLS, certificates or threads, so that every exchange is instant and
// its order exact.
//
// Each vandrel answers the requests of its i-th connection from a list of answers, in turn, the
// moment a request is whole; once the list is used up it reads one more request, if one comes, and
// ends the stream. A read that no answer is owed to fails as the real link's time-out does. It
// records every request it read, byte for byte, and the connector records when each link is
// opened and closed. Unlike the real connector it converts the port before anything else and
// resolves no names: an address is found as it is written. One thread uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/certificates.h"
#include "link/connector.h"
#include "support/recorded_frame.h"

namespace vandrel::testing {

class Timeline;

// One answer of a vandrel to one request.
struct Answer {
  // How an answer that is cut ends the stream: the end of it, a reset, or a fatal TLS alert. The
  // last two fail the agent's next read past the bytes sent, as the real link fails then.
  enum class Ending { close, reset, alert };

  Answer(std::string reply_action, std::string reply_payload)
      : action(std::move(reply_action)), payload(std::move(reply_payload)) {}
  // Announces the payload's length but sends only its first half, then ends the stream.
  static Answer cut_short_after_half(std::string reply_action, std::string reply_payload) {
    return cut(std::move(reply_action), std::move(reply_payload), Ending::close, std::nullopt);
  }
  // The same, but the connection is then reset instead of ended.
  static Answer reset_after_half(std::string reply_action, std::string reply_payload) {
    return cut(std::move(reply_action), std::move(reply_payload), Ending::reset, std::nullopt);
  }
  // Sends the first `bytes` of the frame (half of the payload when none), then ends the stream as
  // `ending` says.
  static Answer cut(std::string reply_action, std::string reply_payload, Ending ending,
                    std::optional<std::size_t> bytes) {
    Answer answer(std::move(reply_action), std::move(reply_payload));
    answer.cut_short = true;
    answer.ending = ending;
    answer.cut_at = bytes;
    return answer;
  }
  // The answer, followed at once by a frame that no request asked for.
  Answer& then_unasked(std::string extra_action, std::string extra_payload) {
    unasked.emplace_back(std::move(extra_action), std::move(extra_payload));
    return *this;
  }

  std::string action;
  std::string payload;
  bool cut_short = false;
  Ending ending = Ending::close;
  std::optional<std::size_t> cut_at;
  std::vector<std::pair<std::string, std::string>> unasked;
};

class ScriptedVandrel {
 public:
  ScriptedVandrel(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
  // Its links refer to it.
  ScriptedVandrel(const ScriptedVandrel&) = delete;
  ScriptedVandrel& operator=(const ScriptedVandrel&) = delete;

  // by_connection[i] answers the requests of connection i in turn; the answers of a connection
  // are taken when it is opened.
  ScriptedVandrel& answers(std::vector<std::vector<Answer>> by_connection) {
    answers_ = std::move(by_connection);
    return *this;
  }
  // The connections whose index is past the lists of answers() answer every request with this.
  ScriptedVandrel& always(Answer answer) {
    always_.emplace(std::move(answer));
    return *this;
  }
  // Every opening fails with `failure` (an address where nothing listens, a certificate refused).
  ScriptedVandrel& refuse(std::string failure) {
    refusal_ = std::move(failure);
    return *this;
  }
  // Each opening first runs `wait` with the heartbeat the opener passed, as a slow network or a
  // slow handshake would make the opener wait.
  ScriptedVandrel& opening_waits(std::function<void(const link::Heartbeat&)> wait) {
    opening_wait_ = std::move(wait);
    return *this;
  }
  // Openings from now on succeed again (a vandrel back after an outage).
  ScriptedVandrel& comes_back() {
    refusal_.reset();
    return *this;
  }
  // The certificates its links show: its own first, then the trust file's.
  ScriptedVandrel& presents(std::vector<link::CertificateInfo> certificates) {
    certificates_ = std::move(certificates);
    return *this;
  }

  std::uint16_t port() const { return port_; }
  // Openings so far, the refused ones included.
  int openings() const { return openings_; }
  const std::vector<RecordedFrame>& frames() const { return frames_; }

 private:
  friend class ScriptedVandrels;
  friend class ScriptedLink;

  std::string host_;
  std::uint16_t port_;
  std::vector<std::vector<Answer>> answers_;
  std::optional<Answer> always_;
  std::optional<std::string> refusal_;
  std::function<void(const link::Heartbeat&)> opening_wait_;
  std::vector<link::CertificateInfo> certificates_;
  int openings_ = 0;
  std::vector<RecordedFrame> frames_;
};

class ScriptedVandrels : public link::Connector {
 public:
  ScriptedVandrels() = default;
  // Its links refer to it.
  ScriptedVandrels(const ScriptedVandrels&) = delete;
  ScriptedVandrels& operator=(const ScriptedVandrels&) = delete;

  // The vandrel at `host`:`port`, made at the first call.
  ScriptedVandrel& at(std::uint16_t port, const std::string& host = "127.0.0.1");
  // A vandrel at 127.0.0.1 on a port no other one has.
  ScriptedVandrel& add();

  // Requests go to `timeline` too, as "request <connection>: <action> \"<payload>\"".
  void note_requests_in(Timeline* timeline) { timeline_ = timeline; }
  // "open <host>:<port>" and "close <host>:<port>" for each link, in order; "refused <host>:<port>"
  // for an opening that failed.
  const std::vector<std::string>& events() const { return events_; }

  // Opens a link to the vandrel at that address; where none is, fails as an address where nothing
  // listens does.
  std::unique_ptr<link::Link> open(std::string_view host, const link::Value& port,
                                   const link::Heartbeat& heartbeat) override;

 private:
  friend class ScriptedLink;
  std::map<std::string, std::unique_ptr<ScriptedVandrel>> vandrels_;
  std::uint16_t next_port_ = 7000;
  Timeline* timeline_ = nullptr;
  std::vector<std::string> events_;
};

}  // namespace vandrel::testing
