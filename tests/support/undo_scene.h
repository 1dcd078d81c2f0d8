// The scene of the end-to-end tests of an operator's undo: a server tree with files of several
// owners and modes (a set-group-ID program among them, in a set-group-ID folder), a file with a
// second name in another folder, a link and folders in folders; the patch a vandrel serves over
// it, which replaces some of those files and adds one in folders of its own; and the operator's
// health check of the verifications.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace vandrel::testing {

// Lays the files and folders under `server`, beside what is there.
void lay_varied_server_tree(const std::filesystem::path& server);

// Publishes under `published`, in place of the patch there, the patch of `time`: new contents
// (naming `time`) for www/index.html, www/static/app.js, bin/report and data/shared.conf, and the
// new www/new/deep/added.html; the patch time last, so that a poll never finds the time before
// the files.
void publish_patch_over_varied_tree(const std::filesystem::path& published, std::string_view time);

// What each file the patch delivers holds in the patch of `time`, by its path below the server.
std::map<std::string, std::string> patch_contents(std::string_view time);

// Installs the operator's health check "10-front-page" in the checks folder of `tree`. It adds
// the VANDREL_PATCH_TIME it is given as a line to `tree`/check-runs (outside the server's tree),
// and passes when the front page www/index.html, seen from the folder it runs in, is not empty.
void install_front_page_check(const std::filesystem::path& tree);

// The patch times the check was run with so far, a line each.
std::string check_runs(const std::filesystem::path& tree);

// tree_contents of `server` without the notes of the fake control program and of the tests'
// holds (control.log, held, killed, hold-*): what the server itself is made of.
std::map<std::string, std::string> server_contents(const std::filesystem::path& server);

}  // namespace vandrel::testing
