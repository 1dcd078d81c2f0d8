// The channel by which an operator's command asks the running agent to undo the last kept patch,
// and hears how it went: files in the requests folder, which only the agent's account may enter.
//
// The command publishes "rollback <token>\n" (a token of 32 hex digits it drew) whole, by one
// link, as the file "rollback": a second request while one waits or is taken is refused. The
// agent looks for it at each poll (one system call when there is none), and takes only a regular
// file of one link, its own account's (root's), that no other account may write; anything else is
// removed and said. Taking renames it to "rollback.taken" before anything is decided, so that a
// process started after a kill decides it (or finishes what was decided) and nothing answered is
// ever acted on: the decision is the answer "rollback.answer-<token>" ("<token>\n<exit status>\n
// <text>\n", written durably), or, for an undo, the patch journal, whose end writes the answer. The
// taken request goes once its answer is there. The command removes its answer once the taken
// request is no longer its own; answers left longer than kAnswersKept go at the agent's next start.
// Failures of the file system throw HostFault. One thread uses each side.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::local {

struct OperatorRequest {
  std::string token;
};

struct OperatorAnswer {
  std::string token;
  int exit_status = 1;
  std::string text;
};

// No command waits longer than this for its answer.
inline constexpr std::chrono::minutes kAnswersKept{30};

class OperatorRequests {
 public:
  explicit OperatorRequests(std::filesystem::path folder)
      : folder_(std::move(folder)), request_file_(folder_ / "rollback"), taken_file_(folder_ / "rollback.taken") {}

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& request_file() const { return request_file_; }
  const std::filesystem::path& taken_file() const { return taken_file_; }
  std::filesystem::path answer_file(const OperatorRequest& request) const {
    return folder_ / ("rollback.answer-" + request.token);
  }

  // The agent's side. Makes the folder, the account's alone (0700), when it is missing; closes it
  // to others when it is the account's own, and then empties it (what another account may have
  // put there is not the operator's); removes the new files of interrupted answers and answers no
  // command waits for any more. Throws HostFault when it cannot, or when the folder belongs to
  // another account.
  void prepare() const;
  // Takes the request waiting (renamed to the taken one) and returns it; nullopt when none waits.
  // One that the account did not make (or that is not a plain small file holding a request) is
  // removed, and `ignored` says why.
  std::optional<OperatorRequest> take_waiting(std::string& ignored) const;
  // The request taken and not let go yet (by this process or one before it), if any.
  std::optional<OperatorRequest> taken() const;
  bool answered(const OperatorRequest& request) const;
  // Answers `answer.token`'s request, durably, then lets the taken request go.
  void answer(const OperatorAnswer& answer) const;
  // Lets the taken request go (answered already).
  void drop_taken() const;

  // The command's side. Publishes a request with a new token, returned; nullopt when one waits or
  // is taken already (`busy` then says which). Throws HostFault when the folder is missing or is
  // not the account's alone (no agent has made it), or the request cannot be written.
  std::optional<OperatorRequest> ask(std::string& busy) const;
  // The answer to `request`, once there.
  std::optional<OperatorAnswer> answer_to(const OperatorRequest& request) const;
  // Removes the answer to `request` once the agent has let the request go.
  void forget_answer(const OperatorRequest& request) const;
  // Takes back a request no agent took: true when it was still waiting (and is gone now).
  bool withdraw(const OperatorRequest& request) const;

 private:
  std::optional<OperatorRequest> read_request(const std::filesystem::path& file, std::string& ignored) const;

  std::filesystem::path folder_;
  // Looked for at every poll: made once.
  std::filesystem::path request_file_;
  std::filesystem::path taken_file_;
};

}  // namespace vandrel::local
