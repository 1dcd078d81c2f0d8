// The channel by which an operator's command asks the running agent to undo the last kept patch,
// and hears how it went: files in the requests folder, which only the agent's account may enter.
//
// The command writes "rollback <token>\n" (a token of 32 hex digits it drew) to a new file
// "rollback" there, made exclusively: a second request while one waits is refused. The agent
// looks for it at each poll (one system call when there is none), and takes only a regular file
// of one link, its own account's (root's), that no other account may write; anything else is
// removed and said. Taking it renames it to "rollback.taken", so that a process started after a
// kill answers it too; the answer, "<token>\n<exit status>\n<text>\n", replaces "rollback.answer"
// and the taken request goes. Failures to write throw HostFault. One thread uses each side.
#pragma once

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

class OperatorRequests {
 public:
  explicit OperatorRequests(std::filesystem::path folder)
      : folder_(std::move(folder)), request_file_(folder_ / "rollback") {}

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& request_file() const { return request_file_; }
  std::filesystem::path taken_file() const { return folder_ / "rollback.taken"; }
  std::filesystem::path answer_file() const { return folder_ / "rollback.answer"; }

  // The agent's side. Makes the folder, the account's alone (0700), when it is missing, and
  // closes it to others when it is the account's own; throws HostFault when it cannot, or when
  // it belongs to another account.
  void prepare() const;
  // A request waiting to be taken; nullopt when there is none. One that the account did not make
  // (or that is not a plain small file holding a request) is removed, and `ignored` says why.
  std::optional<OperatorRequest> waiting(std::string& ignored) const;
  // The request taken and not answered yet (by a process before this one), if any.
  std::optional<OperatorRequest> taken() const;
  void take(const OperatorRequest& request) const;
  // Lets the taken request go (answered already).
  void drop_taken() const;
  // Answers the taken request (durably) and lets it go; with `taken` false, the request still
  // waiting (a refusal, which takes nothing), which stays when the answer cannot be written.
  void answer(const OperatorAnswer& answer, bool taken = true) const;

  // The command's side. Leaves a request with a new token, returned; nullopt when one is waiting
  // or taken already (`busy` then says which). Throws HostFault when the folder is missing or is
  // not the account's alone (no agent has made it), or the request cannot be written.
  std::optional<OperatorRequest> ask(std::string& busy) const;
  // The answer to `request`, once there.
  std::optional<OperatorAnswer> answer_to(const OperatorRequest& request) const;
  // Takes back a request no agent took (none runs): true when it was still waiting.
  bool withdraw(const OperatorRequest& request) const;

 private:
  std::optional<OperatorRequest> read_request(const std::filesystem::path& file, std::string& ignored) const;

  std::filesystem::path folder_;
  // Looked for at every poll: made once.
  std::filesystem::path request_file_;
};

}  // namespace vandrel::local
