#include "support/undo_scene.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/agent_site.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace vandrel::testing {
namespace {

// Owners by number alone, which is all a file records: no account of them need exist.
constexpr uid_t kOperator = 1201;
constexpr gid_t kOperators = 1202;
constexpr gid_t kServerGroup = 1203;

void own(const std::filesystem::path& path, uid_t uid, gid_t gid, mode_t mode) {
  // The owner first: changing it clears the set-ID bits.
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void lay(const std::filesystem::path& path, std::string_view content, uid_t uid, gid_t gid, mode_t mode) {
  write_file(path, content);
  own(path, uid, gid, mode);
}

constexpr char kCheck[] = R"(#!/bin/sh
# Notes the patch time it is given; passes while the server has its front page.
echo "$VANDREL_PATCH_TIME" >> /opt/tarvex/check-runs
if [ -e hold-check ]; then
  touch held
  while [ -e hold-check ]; do sleep 0.05; done
  [ -e killed ] && exit 1
fi
[ -s www/index.html ]
)";

}  // namespace

void lay_varied_server_tree(const std::filesystem::path& server) {
  namespace fs = std::filesystem;
  lay(server / "www" / "index.html", "<p>old front page</p>\n", 0, 0, 0644);
  lay(server / "www" / "static" / "app.js", "var version = 'old';\n", kOperator, kOperators, 0640);
  lay(server / "www" / "static" / "logo.txt", "an untouched file\n", kOperator, kOperators, 0444);
  fs::create_directory_symlink("static", server / "www" / "current");
  own(server / "www" / "static", kOperator, kOperators, 0750);
  // A set-group-ID program in a set-group-ID folder.
  lay(server / "bin" / "report", "#!/bin/sh\necho old report\n", 0, kServerGroup, 02755);
  own(server / "bin", 0, kServerGroup, 02775);
  // A file with a second name in another folder, which the patch does not know of.
  lay(server / "data" / "shared.conf", "shared = old\n", kOperator, kServerGroup, 0600);
  fs::create_directories(server / "data" / "backup");
  const fs::path second_name = server / "data" / "backup" / "shared.conf.orig";
  ASSERT_EQ(::link((server / "data" / "shared.conf").c_str(), second_name.c_str()), 0);
  own(server / "data", kOperator, kServerGroup, 0710);
}

std::map<std::string, std::string> patch_contents(std::string_view time) {
  const std::string at(time);
  return {{"www/index.html", "<p>front page of " + at + "</p>\n"},
          {"www/static/app.js", "var version = '" + at + "';\n"},
          {"bin/report", "#!/bin/sh\necho report of " + at + "\n"},
          {"data/shared.conf", "shared = " + at + "\n"},
          {"www/new/deep/added.html", "<p>added by " + at + "</p>\n"}};
}

void publish_patch_over_varied_tree(const std::filesystem::path& published, std::string_view time) {
  std::filesystem::remove_all(published / "patch");
  for (const auto& [path, content] : patch_contents(time)) write_file(published / "patch" / path, content);
  write_file(published / "patch_unixtime", std::string(time) + "\n");
}

void install_front_page_check(const std::filesystem::path& tree) {
  const std::filesystem::path check = tree / "VandrelAgent" / "health_checks" / "10-front-page";
  write_file(check, kCheck);
  own(check.parent_path(), 0, 0, 0755);
  own(check, 0, 0, 0755);
}

std::string check_runs(const std::filesystem::path& tree) { return file_or_empty(tree / "check-runs"); }

std::map<std::string, std::string> server_contents(const std::filesystem::path& server) {
  std::map<std::string, std::string> contents = tree_contents(server);
  for (auto it = contents.begin(); it != contents.end();) {
    const std::string& name = it->first;
    const bool note = name == "control.log" || name == "held" || name == "killed" || name.starts_with("hold-");
    it = note ? contents.erase(it) : std::next(it);
  }
  return contents;
}

}  // namespace vandrel::testing
