/*
 * Plays the far end of the agent's connections in memory. Opening looks up an address, counts the
 * attempt and builds a link with that connection's answers; sending collects bytes until a frame
 * is whole, records it and queues the scripted answer; receiving drains that queue. It all happens
 * inside the agent's own calls, so the outcome of a request is settled when its send returns.
 * Links hold references to their vandrel and to the connector, which must outlive them.
 */
#include "support/scripted_vandrels.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "link/frame.h"
#include "link/port.h"
#include "support/timeline.h"

namespace vandrel::testing {

// The agent's end of one connection to a scripted vandrel. Requests are answered as soon as they
// are whole: the answer's bytes wait in `incoming_` for the agent's reads.
class ScriptedLink : public link::Link {
 public:
  // The answers are copied here, so a later call of answers() affects only connections opened
  // after it. With two lists, connections 0 and 1 use theirs and connection 2 is the first to use
  // always_; a listed connection does not fall back on it.
  ScriptedLink(ScriptedVandrels& vandrels, ScriptedVandrel& vandrel, int index)
      : vandrels_(vandrels),
        vandrel_(vandrel),
        index_(index),
        peer_(vandrel.host_ + ":" + std::to_string(vandrel.port_)),
        answers_(static_cast<std::size_t>(index) < vandrel.answers_.size() ? vandrel.answers_[static_cast<std::size_t>(index)]
                                                                          : std::vector<Answer>{}),
        always_(static_cast<std::size_t>(index) < vandrel.answers_.size() ? std::nullopt : vandrel.always_) {
    vandrels_.events_.push_back("open " + peer_);
  }
  ~ScriptedLink() override { vandrels_.events_.push_back("close " + peer_); }
  ScriptedLink(const ScriptedLink&) = delete;
  ScriptedLink& operator=(const ScriptedLink&) = delete;

  std::size_t receive_some(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, incoming_.size() - read_at_);
    if (n > 0) {
      std::memcpy(buffer, incoming_.data() + read_at_, n);
      read_at_ += n;
      return n;
    }
    // Reached only when the buffer is drained, so the agent first gets the bytes sent before the
    // failure or the end.
    if (failure_) throw link::StreamFailure(*failure_);
    if (ended_) return 0;
    // A vandrel that owes no answer sends nothing: the real link gives up after its I/O time-out.
    throw link::StreamFailure("reading from " + peer_ + " timed out: the vandrel owes no answer");
  }

  void send_all(std::string_view bytes) override {
    // A vandrel that has ended the stream reads nothing more; what is sent then is lost.
    if (ended_) return;
    // A send may hold part of a frame or several; what is not yet whole stays here for the next
    // send.
    requests_.append(bytes);
    for (;;) {
      if (requests_.size() < link::kFrameHeaderSize) return;
      const link::FrameHeader header =
          link::decode_frame_header(std::string_view(requests_).substr(0, link::kFrameHeaderSize));
      const std::size_t size = link::kFrameHeaderSize + header.payload_length;
      if (requests_.size() < size) return;
      const std::string request = requests_.substr(0, size);
      requests_.erase(0, size);
      read(request, header.action);
      if (ended_) return;
    }
  }

  const std::string& peer() const override { return peer_; }
  const std::vector<link::CertificateInfo>& certificates() const override { return vandrel_.certificates_; }

 private:
  void read(const std::string& request, const std::string& action) {
    vandrel_.frames_.push_back(RecordedFrame{index_, request});
    if (vandrels_.timeline_ != nullptr) {
      vandrels_.timeline_->add("request " + std::to_string(index_) + ": " + action + " \"" +
                               request.substr(link::kFrameHeaderSize) + "\"");
    }
    const Answer* answer = next_ < answers_.size() ? &answers_[next_++] : (always_ ? &*always_ : nullptr);
    // The request is already recorded, but the agent finds the stream ended in place of an answer.
    if (answer == nullptr) {
      ended_ = true;
      return;
    }
    const std::string frame = link::encode_frame(answer->action, answer->payload);
    if (!answer->cut_short) {
      incoming_.append(frame);
      for (const auto& [extra_action, extra_payload] : answer->unasked) {
        incoming_.append(link::encode_frame(extra_action, extra_payload));
      }
      return;
    }
    // For a payload of 5 bytes the default cut leaves the header and 2 bytes. A cut past the end
    // sends the whole frame, as substr stops there.
    incoming_.append(std::string_view(frame).substr(
        0, answer->cut_at.value_or(link::kFrameHeaderSize + answer->payload.size() / 2)));
    ended_ = true;
    // What the real link says when the peer resets or sends a fatal alert past its session.
    switch (answer->ending) {
      case Answer::Ending::close:
        break;
      case Answer::Ending::reset:
        failure_ = "connection with " + peer_ + " was reset";
        break;
      case Answer::Ending::alert:
        failure_ = "reading from " + peer_ + " failed: bad record type";
        break;
    }
  }

  ScriptedVandrels& vandrels_;
  ScriptedVandrel& vandrel_;
  int index_;
  std::string peer_;
  std::vector<Answer> answers_;
  std::optional<Answer> always_;
  std::size_t next_ = 0;
  std::string requests_;
  std::string incoming_;
  std::size_t read_at_ = 0;
  bool ended_ = false;
  std::optional<std::string> failure_;
};

ScriptedVandrel& ScriptedVandrels::at(std::uint16_t port, const std::string& host) {
  // The map holds pointers, so a reference given out stays good when more vandrels are added.
  std::unique_ptr<ScriptedVandrel>& vandrel = vandrels_[host + ":" + std::to_string(port)];
  if (!vandrel) vandrel = std::make_unique<ScriptedVandrel>(host, port);
  return *vandrel;
}

// If at() has already made port 7000, the first call gives 7001.
ScriptedVandrel& ScriptedVandrels::add() {
  while (vandrels_.contains("127.0.0.1:" + std::to_string(next_port_))) ++next_port_;
  return at(next_port_++);
}

std::unique_ptr<link::Link> ScriptedVandrels::open(std::string_view host, const link::Value& port,
                                                   const link::Heartbeat& heartbeat) {
  // The port in whatever form the agent gives it, converted as the real link converts it.
  const std::string address = std::string(host) + ":" + std::to_string(link::convert_port(port));
  // find() and not [], which would add an empty entry for an address that was not scripted.
  const auto found = vandrels_.find(address);
  if (found == vandrels_.end()) {
    events_.push_back("refused " + address);
    throw std::runtime_error("connect to " + address + " failed: Connection refused");
  }
  ScriptedVandrel& vandrel = *found->second;
  // Counted before the refusal, so a refused opening uses up an index: after one refusal the next
  // link is connection 1 and takes the second list of answers.
  const int index = vandrel.openings_++;
  // Runs before refusal_ is read, so the hook can still refuse this opening or let it through.
  if (vandrel.opening_wait_) vandrel.opening_wait_(heartbeat);
  if (vandrel.refusal_) {
    events_.push_back("refused " + address);
    throw std::runtime_error(*vandrel.refusal_);
  }
  return std::make_unique<ScriptedLink>(*this, vandrel, index);
}

}  // namespace vandrel::testing
