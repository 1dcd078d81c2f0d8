#include "local/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace vandrel::local {
namespace {

using testing::FileSizeLimit;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

}  // namespace

void PrintTo(const VandrelAddresses& a, std::ostream* os) {
  *os << "{ip '" << a.ip << "', port '" << a.port << "', second_ip '" << a.second_ip
      << "', second_port '" << a.second_port << "'}";
}

namespace {

class SettingsFileTest : public ::testing::Test {
 protected:
  std::filesystem::path settings() const { return dir_.path() / "tarvex" / "settings.py"; }
  void lay(std::string_view content) { write_file(settings(), content); }

  TempDir dir_;
};

TEST_F(SettingsFileTest, PatchUnixtimeIsCutAtFixedPositions) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"bare value", "PATCH_UNIXTIME = 1700000000\n", "1700000000"},
      {"last line without end", "X = 1\nPATCH_UNIXTIME = 17", "17"},
      {"carriage return line ends", "A = 1\rPATCH_UNIXTIME = 5\rB = 2\r", "5"},
      {"carriage return and line feed", "A = 1\r\nPATCH_UNIXTIME = 6\r\n", "6"},
      {"blanks and comment stay in the value", "PATCH_UNIXTIME = 7  # later\n", "7  # later"},
      {"key with nothing after it", "PATCH_UNIXTIME = \n", ""},
      {"indented key is cut from the start of the line", "    PATCH_UNIXTIME = 123456\n", "E = 123456"},
      {"commented line before the active one decides", "# PATCH_UNIXTIME = 1\nPATCH_UNIXTIME = 2\n", "= 1"},
      {"first of two lines counts", "PATCH_UNIXTIME = 1\nPATCH_UNIXTIME = 2\n", "1"},
      {"byte-order mark shifts the cut by one", "\xEF\xBB\xBFPATCH_UNIXTIME = 99\n", " 99"},
      {"characters, not bytes, are counted", "PATCH_ÜNIXTIME = x\nPATCH_UNIXTIME = é9\n", "é9"},
      {"non-ASCII before the key shifts by characters", "ééPATCH_UNIXTIME = 42\n", "= 42"},
      {"no key", "VANDREL_IP = \"1.2.3.4\"\n", ""},
      {"key without blanks does not match", "PATCH_UNIXTIME=5\n", ""},
      {"key is case-sensitive", "patch_unixtime = 5\n", ""},
      {"empty file", "", ""},
      {"invalid UTF-8 after the key line is not read", "PATCH_UNIXTIME = 3\n\xFF\xFE\n", "3"},
  };
  for (const auto& c : cases) {
    lay(c.content);
    EXPECT_EQ(read_patch_unixtime(settings()), c.expected) << c.name;
  }
}

TEST_F(SettingsFileTest, AddressesAreCutAtFixedPositions) {
  struct Case {
    const char* name;
    std::string content;
    VandrelAddresses expected;
  };
  const Case cases[] = {
      {"all four keys",
       "VANDREL_IP = \"192.0.2.10\"\nVANDREL_PORT = 700\nSECOND_VANDREL_IP = \"192.0.2.11\"\n"
       "SECOND_VANDREL_PORT = 701\n",
       {"192.0.2.10", "700", "192.0.2.11", "701"}},
      {"second vandrel keys are not taken for the first", "SECOND_VANDREL_IP = \"b\"\nSECOND_VANDREL_PORT = 2\n",
       {"", "", "b", "2"}},
      {"single quotes", "VANDREL_IP = '10.0.0.1'\n", {"10.0.0.1", "", "", ""}},
      {"empty texts in quotes", "VANDREL_IP = \"\"\nVANDREL_PORT = \"\"\n", {"", "\"\"", "", ""}},
      {"last line without end keeps all but the closing quote", "VANDREL_IP = \"1.2.3.4\"", {"1.2.3.4", "", "", ""}},
      {"last of several lines counts", "VANDREL_IP = \"a\"\nVANDREL_IP = \"b\"\n", {"b", "", "", ""}},
      {"mixed line ends", "VANDREL_IP = \"a\"\r\nVANDREL_PORT = 1\rSECOND_VANDREL_PORT = 3\n", {"a", "1", "", "3"}},
      {"line too short for the cut", "VANDREL_IP = \nVANDREL_PORT = \n", {"", "", "", ""}},
      {"one character after the key", "VANDREL_IP = x\n", {"", "", "", ""}},
      {"commented line still matches", "#VANDREL_IP = \"1.2.3.4\"\n", {"\"1.2.3.4", "", "", ""}},
      {"byte-order mark shifts the first line", "\xEF\xBB\xBFVANDREL_PORT = 700\n", {"", " 700", "", ""}},
      {"patch time line is passed over", "PATCH_UNIXTIME = 5\n", {"", "", "", ""}},
      {"no keys at all", "DEBUG = True\n", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    lay(c.content);
    EXPECT_EQ(read_vandrel_addresses(settings()), c.expected) << c.name;
  }
}

TEST_F(SettingsFileTest, ReadingFailsOnMissingFileAndInvalidText) {
  EXPECT_THROW(read_patch_unixtime(settings()), std::runtime_error);
  EXPECT_THROW(read_vandrel_addresses(settings()), std::runtime_error);

  lay("\xC3\x28 = 1\nPATCH_UNIXTIME = 5\n");
  EXPECT_THROW(read_patch_unixtime(settings()), std::runtime_error);
  // Addresses are read to the end, so invalid text anywhere fails them.
  lay("VANDREL_IP = \"a\"\n\xED\xA0\x80\n");
  EXPECT_THROW(read_vandrel_addresses(settings()), std::runtime_error);
}

TEST_F(SettingsFileTest, AFifoOrAFolderInThePlaceOfTheFileFailsInsteadOfBlocking) {
  std::filesystem::create_directories(settings().parent_path());
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    testing::lay_not_a_file(settings(), fifo);
    const std::string reason = "cannot read " + settings().string() + ": not a regular file";
    for (const auto& step : std::vector<std::function<void()>>{
             [&] { read_patch_unixtime(settings()); }, [&] { read_vandrel_addresses(settings()); },
             [&] { write_patch_unixtime(settings(), "1800000000"); }}) {
      try {
        step();
        ADD_FAILURE() << "read " << settings();
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), reason);
      }
    }
  }
}

TEST_F(SettingsFileTest, RewriteReplacesEveryMatchingLineAndNormalisesLineEnds) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"one line", "A = 1\nPATCH_UNIXTIME = 1\nB = 2\n", "A = 1\nPATCH_UNIXTIME = 20\nB = 2\n"},
      {"every matching line, commented ones too", "# PATCH_UNIXTIME = 0\nPATCH_UNIXTIME = 1 # old\n",
       "PATCH_UNIXTIME = 20\nPATCH_UNIXTIME = 20\n"},
      {"all line ends become line feeds", "A = 1\r\nB = 2\rPATCH_UNIXTIME = 1\r\nC = 3\r", "A = 1\nB = 2\nPATCH_UNIXTIME = 20\nC = 3\n"},
      {"last line keeps having no end", "A = 1\nB = 2", "A = 1\nB = 2"},
      {"matching last line without end gets one", "A = 1\nPATCH_UNIXTIME = 1", "A = 1\nPATCH_UNIXTIME = 20\n"},
      {"no matching line adds none", "A = 1\n", "A = 1\n"},
      {"empty lines stay", "\n\nPATCH_UNIXTIME = 1\n\n", "\n\nPATCH_UNIXTIME = 20\n\n"},
      {"byte-order mark stays", "\xEF\xBB\xBFPATCH_UNIXTIME = 1\n", "PATCH_UNIXTIME = 20\n"},
      {"non-ASCII text passes through", "NAME = 'Grüße'\n", "NAME = 'Grüße'\n"},
  };
  for (const auto& c : cases) {
    lay(c.before);
    write_patch_unixtime(settings(), "20");
    EXPECT_EQ(read_file(settings()), c.after) << c.name;
  }
}

TEST_F(SettingsFileTest, RewriteKeepsTheModeAndLeavesNoStrayFile) {
  lay("PATCH_UNIXTIME = 1\n");
  ASSERT_EQ(::chmod(settings().c_str(), 0640), 0);

  write_patch_unixtime(settings(), "1700000000");

  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(settings()), "PATCH_UNIXTIME = 1700000000\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(settings().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"settings.py"});
}

TEST_F(SettingsFileTest, RewriteKeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  lay("PATCH_UNIXTIME = 1\n");
  ASSERT_EQ(::chown(settings().c_str(), 33, 44), 0);
  ASSERT_EQ(::chmod(settings().c_str(), 0640), 0);
  write_patch_unixtime(settings(), "1700000000");
  struct stat st {};
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 33u);
  EXPECT_EQ(st.st_gid, 44u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SettingsFileTest, RewriteOfALinkReplacesTheFileItLeadsToAndTheLinkStays) {
  // settings.py -> ../shared/current.py -> real/settings.py, both links relative.
  write_file(dir_.path() / "shared" / "real" / "settings.py", "PATCH_UNIXTIME = 1\n");
  std::filesystem::create_symlink("real/settings.py", dir_.path() / "shared" / "current.py");
  std::filesystem::create_directories(settings().parent_path());
  std::filesystem::create_symlink("../shared/current.py", settings());

  write_patch_unixtime(settings(), "1700000000");

  EXPECT_TRUE(std::filesystem::is_symlink(settings()));
  EXPECT_EQ(std::filesystem::read_symlink(settings()), "../shared/current.py");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() / "shared" / "current.py"));
  EXPECT_EQ(read_file(dir_.path() / "shared" / "real" / "settings.py"), "PATCH_UNIXTIME = 1700000000\n");
  EXPECT_EQ(read_patch_unixtime(settings()), "1700000000");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "shared" / "real")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"settings.py"});
}

TEST_F(SettingsFileTest, FailedRewriteLeavesTheOldFileWholeAndNoStrayFile) {
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(settings().parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };

  // Invalid text anywhere in the file: nothing is written.
  const std::string invalid = "A = 1\r\nPATCH_UNIXTIME = 1\r\n\xFF\n";
  lay(invalid);
  EXPECT_THROW(write_patch_unixtime(settings(), "2"), std::runtime_error);
  EXPECT_EQ(read_file(settings()), invalid);

  // The new content cannot be written whole.
  const std::string before = "A = 1\r\nPATCH_UNIXTIME = 1\r\n";
  lay(before);
  {
    FileSizeLimit limit(8);
    EXPECT_THROW(write_patch_unixtime(settings(), "1700000000"), std::runtime_error);
  }
  EXPECT_EQ(read_file(settings()), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.py"});

  // The file is missing.
  std::filesystem::remove(settings());
  EXPECT_THROW(write_patch_unixtime(settings(), "2"), std::runtime_error);
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace vandrel::local
