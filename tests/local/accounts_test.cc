// Looking up the owner of model files in the system's user database, here one of the test's own.

#include "local/accounts.h"

#include <gtest/gtest.h>

#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace vandrel::local {
namespace {

using testing::PrivateMount;
using testing::TempDir;
using testing::write_file;

TEST(AccountsTest, EntriesOfAnySizeAreFoundAndMissingOnesNamed) {
  if (!PrivateMount::available()) GTEST_SKIP() << "needs root for private mounts";
  const TempDir dir;
  // A group as a directory service may have it: far more members than a first buffer holds.
  std::string members;
  for (int i = 0; i < 6000; ++i) members += (i == 0 ? "" : ",") + std::string("member") + std::to_string(i);
  write_file(dir.path() / "passwd",
             "root:x:0:0:root:/root:/bin/sh\n"
             "www-data:x:33:34:www-data:/var/www:/usr/sbin/nologin\n"
             "lonely:x:1234:1234::/:/bin/sh\n");
  write_file(dir.path() / "group", "root:x:0:\nwww-data:x:34:" + members + "\n");
  const PrivateMount passwd = PrivateMount::file_over(dir.path() / "passwd", "/etc/passwd");
  const PrivateMount group = PrivateMount::file_over(dir.path() / "group", "/etc/group");

  const Owner owner = look_up_owner("www-data");
  EXPECT_EQ(owner.name, "www-data");
  EXPECT_EQ(owner.uid, 33u);
  EXPECT_EQ(owner.gid, 34u);

  const std::pair<const char*, const char*> missing[] = {
      {"nobody-at-all", "no account nobody-at-all"},
      {"lonely", "no group lonely"},  // the account exists, its group does not
  };
  for (const auto& [name, failure] : missing) {
    try {
      look_up_owner(name);
      ADD_FAILURE() << name << " found";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), failure);
    }
  }
}

}  // namespace
}  // namespace vandrel::local
