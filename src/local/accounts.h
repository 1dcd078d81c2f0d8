// Looking up an account's user id and a group's group id by name, through the system's user
// database (files, or a directory service).
//
// Entries can be large (a group with many members), so the look-up buffer grows until the entry
// fits. Both look-ups block while the user database answers.
#pragma once

#include <sys/types.h>

#include <string>

namespace vandrel::local {

struct Owner {
  std::string name;  // as looked up; names the owner in failure texts
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user id of the account `name` and the group id of the group of the same name. Throws
// std::runtime_error when either does not exist or cannot be looked up.
Owner look_up_owner(const std::string& name);

}  // namespace vandrel::local
