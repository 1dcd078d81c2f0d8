// The trusted keys folder fails closed: whatever "*.pub" lies there, usable or not, means every
// patch must be signed, and what is wrong with each is named.

#include "agent/trusted_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "support/signed_patches.h"
#include "support/temp_dir.h"

namespace vandrel::agent {
namespace {

void write(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

TEST(TrustedKeysTest, EveryPubFileCountsAndOnlyAUsableEd25519KeyIsTrusted) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> lay;  // into the keys folder
    const char* problem;
  };
  const Case cases[] = {
      {"a key", [](const auto& keys) { testing::trust_key(keys, "a.pub", testing::publisher_key().public_key()); }, ""},
      {"a link to a key elsewhere",
       [](const auto& keys) {
         testing::trust_key(keys.parent_path(), "elsewhere.pem", testing::publisher_key().public_key());
         std::filesystem::create_symlink(keys.parent_path() / "elsewhere.pem", keys / "a.pub");
       },
       ""},
      {"a private key", [](const auto& keys) { write(keys / "a.pub", testing::publisher_key().private_pem(), 0600); },
       "a private key, not a public key"},
      {"trailing garbage", [](const auto& keys) { write(keys / "a.pub", testing::publisher_key().public_key().pem() + "x\n"); },
       "text after the PEM public key's end line"},
      {"a FIFO", [](const auto& keys) { ASSERT_EQ(::mkfifo((keys / "a.pub").c_str(), 0644), 0); },
       "not a regular file"},
      {"a folder", [](const auto& keys) { std::filesystem::create_directory(keys / "a.pub"); }, "not a regular file"},
      {"a link to /dev/zero", [](const auto& keys) { std::filesystem::create_symlink("/dev/zero", keys / "a.pub"); },
       "not a regular file"},
      {"a dangling link", [](const auto& keys) { std::filesystem::create_symlink(keys / "gone", keys / "a.pub"); },
       "cannot be opened: No such file or directory"},
      {"writable by its group", [](const auto& keys) {
         testing::trust_key(keys, "a.pub", testing::publisher_key().public_key());
         ::chmod((keys / "a.pub").c_str(), 0664);
       },
       "writable by its group or by any account"},
      {"too large", [](const auto& keys) { write(keys / "a.pub", std::string(20000, 'x')); }, "larger than the 16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::filesystem::path keys = dir.path() / "trusted_keys";
    std::filesystem::create_directory(keys);
    write(keys / "notes.txt", "not a key file: passed over");
    c.lay(keys);
    const TrustedKeys read = read_trusted_keys(keys);
    EXPECT_TRUE(read.required());
    ASSERT_EQ(read.files.size(), 1u);
    EXPECT_EQ(read.files[0].name, "a.pub");
    EXPECT_NE(read.files[0].problem.find(c.problem), std::string::npos) << read.files[0].problem;
    EXPECT_EQ(read.files[0].key.has_value(), std::string(c.problem).empty());
    EXPECT_EQ(read.find(testing::publisher_key().public_key().id()) != nullptr, std::string(c.problem).empty());
  }
}

TEST(TrustedKeysTest, NoFolderIsSigningOffAndAFolderThatCannotBeTrustedFailsClosed) {
  testing::TempDir dir;
  const std::filesystem::path keys = dir.path() / "trusted_keys";
  EXPECT_FALSE(read_trusted_keys(keys).required());
  std::filesystem::create_directory(keys);
  write(keys / "README", "keys go here");
  EXPECT_FALSE(read_trusted_keys(keys).required());

  ::chmod(keys.c_str(), 0777);
  testing::trust_key(keys, "a.pub", testing::publisher_key().public_key());
  TrustedKeys open_to_all = read_trusted_keys(keys);
  EXPECT_TRUE(open_to_all.required());
  EXPECT_EQ(open_to_all.find(testing::publisher_key().public_key().id()), nullptr);
  EXPECT_NE(open_to_all.folder_problem.find("is writable by its group or by any account"), std::string::npos);

  std::filesystem::remove_all(keys);
  write(keys, "a file where the folder should be");
  EXPECT_TRUE(read_trusted_keys(keys).required());
  EXPECT_NE(read_trusted_keys(keys).folder_problem.find("Not a directory"), std::string::npos);
}

TEST(TrustedKeysTest, IdsAreListedOnceInNameOrder) {
  testing::TempDir dir;
  const std::filesystem::path keys = dir.path() / "trusted_keys";
  const link::Ed25519SigningKey second = link::Ed25519SigningKey::generate();
  testing::trust_key(keys, "b.pub", testing::publisher_key().public_key());
  testing::trust_key(keys, "a.pub", second.public_key());
  testing::trust_key(keys, "c.pub", testing::publisher_key().public_key());
  EXPECT_EQ(read_trusted_keys(keys).ids(), second.public_key().id() + ", " + testing::publisher_key().public_key().id());
}

}  // namespace
}  // namespace vandrel::agent
