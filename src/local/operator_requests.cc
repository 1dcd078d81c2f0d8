#include "local/operator_requests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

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

constexpr std::string_view kAnswerPrefix = "rollback.answer-";
constexpr std::string_view kWithdrawnPrefix = ".withdrawn-";

// Removes the entries of `folder` that `remove` picks, by name and age; what cannot be removed
// stays for the next try.
template <typename Pick>
void remove_entries(int folder, Pick remove) {
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && remove(name, st)) names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    const bool is_folder = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    // A folder another account left is emptied no further: it is closed to others with the rest.
    if (!is_folder) ::unlinkat(folder, name.c_str(), 0);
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
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0700) != 0) {
      throw HostFault(base::errno_text("cannot close the requests folder to other accounts", folder_.string()), errno);
    }
    // Open to others until now: nothing in it can be trusted to be the operator's.
    remove_entries(fd.get(), [](const std::string&, const struct stat&) { return true; });
  }
  // An answer a kill cut short between its new file's naming and its rename, and answers no
  // command waits for any more.
  remove_leftovers(fd.get());
  const auto now = std::chrono::system_clock::now();
  remove_entries(fd.get(), [now](const std::string& name, const struct stat& entry) {
    const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(entry.st_mtim.tv_sec));
    const bool old = now - written > kAnswersKept;
    return old && (name.starts_with(kAnswerPrefix) || name.starts_with(kWithdrawnPrefix) || name.starts_with(".ask-"));
  });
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

std::optional<OperatorRequest> OperatorRequests::take_waiting(std::string& ignored) const {
  struct stat st {};
  if (::lstat(request_file_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw HostFault(base::errno_text("cannot examine", request_file_.string()), errno);
  }
  std::optional<OperatorRequest> request = read_request(request_file_, ignored);
  if (!request) return std::nullopt;
  // Taken before anything is decided: the decision is made, or finished, on the taken request.
  if (::renameat2(AT_FDCWD, request_file_.c_str(), AT_FDCWD, taken_file_.c_str(), RENAME_NOREPLACE) != 0) {
    throw HostFault(base::errno_text("cannot take the request", request_file_.string()), errno);
  }
  return request;
}

std::optional<OperatorRequest> OperatorRequests::taken() const {
  std::string ignored;
  return read_request(taken_file_, ignored);
}

bool OperatorRequests::answered(const OperatorRequest& request) const {
  struct stat st {};
  if (::lstat(answer_file(request).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw HostFault(base::errno_text("cannot examine", answer_file(request).string()), errno);
}

void OperatorRequests::drop_taken() const { remove_file(taken_file_); }

void OperatorRequests::answer(const OperatorAnswer& answer) const {
  const base::UniqueFd folder = open_folder(folder_);
  // The new file of an answer that could not be put in place before (a disk that could not be
  // written) goes with the next answer.
  remove_leftovers(folder.get());
  const std::string name = std::string(kAnswerPrefix) + answer.token;
  ReplacementFile file(folder.get(), (folder_ / name).string(), ReplacementFile::Kind::anonymous_where_possible, 0600);
  file.write(answer.token + "\n" + std::to_string(answer.exit_status) + "\n" + answer.text + "\n");
  file.commit(name);
  sync_folder(folder.get(), folder_.string());
  remove_file(taken_file_);
}

std::optional<OperatorRequest> OperatorRequests::ask(std::string& busy) const {
  const base::UniqueFd folder = open_folder(folder_);
  struct stat st {};
  if (::fstatat(folder.get(), "rollback.taken", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    busy = "a rollback asked for before is under way";
    return std::nullopt;
  }
  OperatorRequest request{new_token()};
  const std::string text = "rollback " + request.token + "\n";
  // Written whole before it has its name, which one link gives it only when no other request has
  // it: the agent never finds half a request, and one request never replaces another.
  const std::string aside = ".ask-" + request.token;
  base::UniqueFd file(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const bool anonymous = static_cast<bool>(file);
  if (!anonymous) file.reset(::openat(folder.get(), aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) throw HostFault(base::errno_text("cannot write the request", request_file_.string()), errno);
  if (!write_all(file.get(), text)) {
    const int error = errno;
    if (!anonymous) ::unlinkat(folder.get(), aside.c_str(), 0);
    throw HostFault(base::errno_text("cannot write the request", request_file_.string(), error), error);
  }
  const std::string own = "/proc/self/fd/" + std::to_string(file.get());
  const int linked = anonymous ? ::linkat(AT_FDCWD, own.c_str(), folder.get(), "rollback", AT_SYMLINK_FOLLOW)
                               : ::renameat2(folder.get(), aside.c_str(), folder.get(), "rollback", RENAME_NOREPLACE);
  const int error = errno;
  if (!anonymous && linked != 0) ::unlinkat(folder.get(), aside.c_str(), 0);
  if (linked != 0) {
    if (error == EEXIST) {
      busy = "a rollback was asked for already and is not taken yet";
      return std::nullopt;
    }
    throw HostFault(base::errno_text("cannot write the request", request_file_.string(), error), error);
  }
  return request;
}

std::optional<OperatorAnswer> OperatorRequests::answer_to(const OperatorRequest& request) const {
  const std::filesystem::path path = answer_file(request);
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw HostFault(base::errno_text("cannot open", path.string()), errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  const std::string text = read_small(fd.get(), kMostAnswerBytes, path.string());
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

void OperatorRequests::forget_answer(const OperatorRequest& request) const {
  std::string ignored;
  const base::UniqueFd fd(::open(taken_file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd) {
    const std::string text = read_small(fd.get(), kMostRequestBytes, taken_file_.string());
    // The agent has yet to let it go after a kill: the answer is what tells the next process the
    // request was decided. It goes with the answers no command waits for.
    if (text.find(request.token) != std::string::npos) return;
  }
  remove_file(answer_file(request));
}

bool OperatorRequests::withdraw(const OperatorRequest& request) const {
  // Moved aside first: what is taken back is what was read, not a request that came since.
  const std::filesystem::path aside = folder_ / (std::string(kWithdrawnPrefix) + request.token);
  if (::renameat2(AT_FDCWD, request_file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == ENOENT) return false;
    throw HostFault(base::errno_text("cannot take back", request_file_.string()), errno);
  }
  std::string ignored;
  const base::UniqueFd fd(::open(aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const std::string text = fd ? read_small(fd.get(), kMostRequestBytes, aside.string()) : std::string();
  if (text.find(request.token) == std::string::npos) {
    // Another command's, published between the take and this: put back.
    ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, request_file_.c_str(), RENAME_NOREPLACE);
    return false;
  }
  remove_file(aside);
  return true;
}

}  // namespace vandrel::local
