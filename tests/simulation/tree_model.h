// A server's tree as the simulation's model holds it: every file, folder and link by its path
// below the server folder, with its kind, mode, owner, content and which other names share its
// file; read off the disk, laid on it, and changed as a patch, a rollback or an operator would
// change it, so that a trial can say what the tree must be in the end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::testing::sim {

struct Entry {
  enum class Kind { file, folder, link };
  Kind kind = Kind::file;
  mode_t mode = 0644;  // permission bits, set-id bits included
  uid_t uid = 0;
  gid_t gid = 0;
  std::string content;     // a file's bytes, a link's target
  std::uint64_t file = 0;  // names with the same number are one file (hard links); 0: its own
};

// By path below the server folder ("app/x.txt"), folders included.
using Tree = std::map<std::string, Entry>;

// What is on disk under `root`, links not followed.
Tree read_tree(const std::filesystem::path& root);
// Lays `tree` under `root` (which exists and is empty), owners and modes included.
void lay_tree(const Tree& tree, const std::filesystem::path& root);

// The tree in a form two trees compare in: each path with its kind, mode, owner, content and the
// first path (in order) of the names that share its file.
std::map<std::string, std::string> comparable(const Tree& tree);
// The differences between two trees, a line each ("- path: ...", "+ path: ..."); empty when equal.
std::string differences(const Tree& expected, const Tree& actual);

// A number for a new file in a model tree.
std::uint64_t new_file_number();

// The settings file's content with every "PATCH_UNIXTIME = " line set to `time` and every line
// end a line feed, as the agent rewrites it.
std::string settings_with_time(const std::string& settings, const std::string& time);

// Changes a model tree as the named action changes the real one.
void remove_path(Tree& tree, const std::string& path);                          // rm -r
void rename_path(Tree& tree, const std::string& from, const std::string& to);   // mv
// Gives `path` new content: in place (the same file), or by a new file renamed over it (sed -i:
// a file of its own, with the old one's mode and owner).
void edit_file(Tree& tree, const std::string& path, const std::string& content, bool in_place);

}  // namespace vandrel::testing::sim
