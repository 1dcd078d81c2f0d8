// What a folder holds, for tests that show that something left it exactly as it was.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vandrel::testing {

// Every file, folder and link under `root` (not `root` itself), by path: its kind, its time of
// last change and, for a file, its content.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

}  // namespace vandrel::testing
