#include "local/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vandrel::local {
namespace {

constexpr std::size_t kFirstBufferSize = std::size_t{16} * 1024;
// Far beyond any real entry; a database that keeps asking for more is broken.
constexpr std::size_t kLargestBufferSize = std::size_t{64} * 1024 * 1024;

// Calls `look_up(buffer, size, &found)` (a getpwnam_r or getgrnam_r) with a buffer that doubles
// for as long as the entry does not fit. Returns the error of the last call.
template <typename Entry, typename LookUp>
int look_up_growing(Entry& entry, Entry*& found, std::vector<char>& buffer, LookUp look_up) {
  buffer.resize(kFirstBufferSize);
  for (;;) {
    const int error = look_up(&entry, buffer.data(), buffer.size(), &found);
    if (error != ERANGE || buffer.size() >= kLargestBufferSize) return error;
    buffer.resize(buffer.size() * 2);
  }
}

[[noreturn]] void not_found(const char* what, const std::string& name, int error) {
  std::string text = std::string("no ") + what + " " + name;
  if (error != 0) text.append(": ").append(std::strerror(error));
  throw std::runtime_error(text);
}

}  // namespace

Owner look_up_owner(const std::string& name) {
  Owner owner;
  owner.name = name;
  std::vector<char> buffer;

  passwd account{};
  passwd* found_account = nullptr;
  const int account_error = look_up_growing(account, found_account, buffer,
                                            [&](passwd* entry, char* data, std::size_t size, passwd** found) {
                                              return ::getpwnam_r(name.c_str(), entry, data, size, found);
                                            });
  if (found_account == nullptr) not_found("account", name, account_error);
  owner.uid = account.pw_uid;

  group group_entry{};
  group* found_group = nullptr;
  const int group_error = look_up_growing(group_entry, found_group, buffer,
                                          [&](group* entry, char* data, std::size_t size, group** found) {
                                            return ::getgrnam_r(name.c_str(), entry, data, size, found);
                                          });
  if (found_group == nullptr) not_found("group", name, group_error);
  owner.gid = group_entry.gr_gid;
  return owner;
}

}  // namespace vandrel::local
