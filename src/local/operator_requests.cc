#include "local/operator_requests.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "local/file_io.h"
#include "local/replacement_file.h"

namespace vandrel::local {
namespace {

constexpr std::size_t kTokenLength = 32;
// A request is one short line; anything longer is not one.
constexpr std::size_t kMostRequestBytes = 128;
constexpr std::size_t kMostAnswerBytes = std::size_t{64} * 1024;

bool is_token(std::string_view text) {
  return text.size() == kTokenLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string new_token() {
  unsigned char bytes[kTokenLength / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t now = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (now < 0 && errno == EINTR) continue;
    if (now < 0) throw HostFault(base::errno_text("cannot draw a request token", "getrandom"), errno);
    got += static_cast<std::size_t>(now);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0xF]);
  }
  return token;
}

// The folder, checked to be the account's alone.
base::UniqueFd open_folder(const std::filesystem::path& folder) {
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw HostFault(base::errno_text("cannot open the requests folder", folder.string()), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw HostFault(base::errno_text("cannot examine", folder.string()), errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw HostFault(folder.string() + " is not the agent account's alone (owner uid " + std::to_string(st.st_uid) +
                        ", mode " + std::to_string(st.st_mode & 07777) + " in decimal)",
                    EACCES);
  }
  return fd;
}

std::string read_small(int fd, std::size_t most, const std::string& shown) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw HostFault(base::errno_text("cannot read", shown), errno);
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > most) return text;
  }
}

void remove_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    throw HostFault(base::errno_text("cannot remove", file.string()), errno);
  }
}

}  // namespace

void OperatorRequests::prepare() const {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    throw HostFault(base::errno_text("cannot create the requests folder", folder_.string()), errno);
  }
  const base::UniqueFd fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw HostFault(base::errno_text("cannot open the requests folder", folder_.string()), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw HostFault(base::errno_text("cannot examine", folder_.string()), errno);
  if (st.st_uid != ::geteuid()) {
    throw HostFault(folder_.string() + " belongs to another account (uid " + std::to_string(st.st_uid) +
                        "): no request is taken from it",
                    EACCES);
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    throw HostFault(base::errno_text("cannot close the requests folder to other accounts", folder_.string()), errno);
  }
  // An answer a kill cut short between its new file's naming and its rename.
  remove_leftovers(fd.get());
}

std::optional<OperatorRequest> OperatorRequests::read_request(const std::filesystem::path& file,
                                                              std::string& ignored) const {
  const base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno != ELOOP && errno != ENXIO) throw HostFault(base::errno_text("cannot open", file.string()), errno);
    ignored = file.string() + " is not a file";
  } else {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw HostFault(base::errno_text("cannot examine", file.string()), errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ignored = file.string() + " is not a file of one name";
    } else if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
      ignored = file.string() + " was not made by the agent's account (owner uid " + std::to_string(st.st_uid) + ")";
    } else {
      const std::string text = read_small(fd.get(), kMostRequestBytes, file.string());
      constexpr std::string_view kPrefix = "rollback ";
      if (text.starts_with(kPrefix) && text.ends_with('\n') &&
          is_token(std::string_view(text).substr(kPrefix.size(), text.size() - kPrefix.size() - 1))) {
        return OperatorRequest{text.substr(kPrefix.size(), kTokenLength)};
      }
      ignored = file.string() + " does not hold a request";
    }
  }
  remove_file(file);
  return std::nullopt;
}

std::optional<OperatorRequest> OperatorRequests::waiting(std::string& ignored) const {
  struct stat st {};
  if (::lstat(request_file().c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw HostFault(base::errno_text("cannot examine", request_file().string()), errno);
  }
  return read_request(request_file(), ignored);
}

std::optional<OperatorRequest> OperatorRequests::taken() const {
  std::string ignored;
  return read_request(taken_file(), ignored);
}

void OperatorRequests::take(const OperatorRequest&) const {
  if (::rename(request_file().c_str(), taken_file().c_str()) != 0) {
    throw HostFault(base::errno_text("cannot take the request", request_file().string()), errno);
  }
}

void OperatorRequests::drop_taken() const { remove_file(taken_file()); }

void OperatorRequests::answer(const OperatorAnswer& answer, bool taken) const {
  const base::UniqueFd folder = open_folder(folder_);
  ReplacementFile file(folder.get(), answer_file().string(), ReplacementFile::Kind::anonymous_where_possible, 0600);
  file.write(answer.token + "\n" + std::to_string(answer.exit_status) + "\n" + answer.text + "\n");
  file.commit("rollback.answer");
  remove_file(taken ? taken_file() : request_file());
  sync_folder(folder.get(), folder_.string());
}

std::optional<OperatorRequest> OperatorRequests::ask(std::string& busy) const {
  const base::UniqueFd folder = open_folder(folder_);
  struct stat st {};
  if (::fstatat(folder.get(), "rollback.taken", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    busy = "a rollback asked for before is under way";
    return std::nullopt;
  }
  OperatorRequest request{new_token()};
  const base::UniqueFd fd(::openat(folder.get(), "rollback", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) {
      busy = "a rollback was asked for already and is not taken yet";
      return std::nullopt;
    }
    throw HostFault(base::errno_text("cannot write the request", request_file().string()), errno);
  }
  const std::string text = "rollback " + request.token + "\n";
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    const int error = errno;
    ::unlinkat(folder.get(), "rollback", 0);
    throw HostFault(base::errno_text("cannot write the request", request_file().string(), error), error);
  }
  return request;
}

std::optional<OperatorAnswer> OperatorRequests::answer_to(const OperatorRequest& request) const {
  const base::UniqueFd fd(::open(answer_file().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw HostFault(base::errno_text("cannot open", answer_file().string()), errno);
  }
  const std::string text = read_small(fd.get(), kMostAnswerBytes, answer_file().string());
  const std::size_t first = text.find('\n');
  if (first == std::string::npos || text.substr(0, first) != request.token) return std::nullopt;
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string::npos) return std::nullopt;
  OperatorAnswer answer;
  answer.token = request.token;
  answer.exit_status = text.substr(first + 1, second - first - 1) == "0" ? 0 : 1;
  answer.text = text.substr(second + 1);
  while (!answer.text.empty() && answer.text.back() == '\n') answer.text.pop_back();
  return answer;
}

bool OperatorRequests::withdraw(const OperatorRequest& request) const {
  std::string ignored;
  const std::optional<OperatorRequest> still = read_request(request_file(), ignored);
  if (!still || still->token != request.token) return false;
  remove_file(request_file());
  return true;
}

}  // namespace vandrel::local
