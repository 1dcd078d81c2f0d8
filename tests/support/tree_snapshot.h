// What a folder holds, for tests that show that something left it exactly as it was.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace vandrel::testing {

// Every file, folder and link under `root` (not `root` itself), by path: its kind, its time of
// last change and, for a file, its content.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

// Every entry under `root` by its path below it: its kind, permission bits and owner and, for a
// file, its content, for a link where it leads. Times are left out: adding a name to a folder and
// removing it again moves them.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& root);

// The files under `root` that have more than one name, each as the set of its names there
// (relative to `root`): which names are one file, which tree_contents cannot tell.
std::set<std::set<std::string>> hard_link_groups(const std::filesystem::path& root);

}  // namespace vandrel::testing
