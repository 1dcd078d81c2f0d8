#include "simulation/tree_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace vandrel::testing::sim {
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("tree model: " + what);
}

}  // namespace

std::uint64_t new_file_number() {
  static std::atomic<std::uint64_t> next{1ULL << 40};
  return next++;
}

Tree read_tree(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    check(::lstat(it->path().c_str(), &st) == 0, "cannot examine " + it->path().string());
    Entry entry;
    entry.mode = st.st_mode & 07777;
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    if (S_ISDIR(st.st_mode)) {
      entry.kind = Entry::Kind::folder;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = Entry::Kind::link;
      entry.mode = 0;
      entry.content = fs::read_symlink(it->path()).string();
    } else {
      entry.kind = Entry::Kind::file;
      entry.content = read_all(it->path());
      if (st.st_nlink > 1) entry.file = static_cast<std::uint64_t>(st.st_ino);
    }
    tree[it->path().lexically_relative(root).string()] = std::move(entry);
  }
  return tree;
}

void lay_tree(const Tree& tree, const fs::path& root) {
  std::map<std::uint64_t, fs::path> laid;
  for (const auto& [path, entry] : tree) {
    const fs::path at = root / path;
    switch (entry.kind) {
      case Entry::Kind::folder:
        check(::mkdir(at.c_str(), 0700) == 0, "cannot make " + at.string());
        break;
      case Entry::Kind::link:
        fs::create_symlink(entry.content, at);
        check(::lchown(at.c_str(), entry.uid, entry.gid) == 0, "cannot give " + at.string());
        continue;
      case Entry::Kind::file:
        if (entry.file != 0 && laid.contains(entry.file)) {
          fs::create_hard_link(laid[entry.file], at);
          continue;
        }
        {
          std::ofstream out(at, std::ios::binary);
          out << entry.content;
          check(out.good(), "cannot write " + at.string());
        }
        if (entry.file != 0) laid[entry.file] = at;
        break;
    }
    // Owner first: a change of owner clears the set-id bits that the mode then brings back.
    check(::chown(at.c_str(), entry.uid, entry.gid) == 0, "cannot give " + at.string());
    check(::chmod(at.c_str(), entry.mode) == 0, "cannot set the mode of " + at.string());
  }
}

std::map<std::string, std::string> comparable(const Tree& tree) {
  std::map<std::uint64_t, std::vector<std::string>> names;
  for (const auto& [path, entry] : tree) {
    if (entry.kind == Entry::Kind::file && entry.file != 0) names[entry.file].push_back(path);
  }
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : tree) {
    std::ostringstream line;
    const char* kind = entry.kind == Entry::Kind::file ? "file" : entry.kind == Entry::Kind::folder ? "folder" : "link";
    line << kind << " mode " << std::oct << entry.mode << std::dec << " owner " << entry.uid << ":" << entry.gid;
    if (entry.kind == Entry::Kind::file && entry.file != 0) {
      const std::vector<std::string>& same = names[entry.file];
      if (same.size() > 1) line << " one file with " << same.front();
    }
    if (entry.kind != Entry::Kind::folder) line << " content '" << entry.content << "'";
    out[path] = line.str();
  }
  return out;
}

std::string differences(const Tree& expected, const Tree& actual) {
  const auto want = comparable(expected);
  const auto have = comparable(actual);
  std::string out;
  for (const auto& [path, line] : want) {
    const auto found = have.find(path);
    if (found == have.end()) {
      out += "  missing " + path + ": " + line + "\n";
    } else if (found->second != line) {
      out += "  " + path + ": expected " + line + "\n    " + std::string(path.size(), ' ') + "  found " +
             found->second + "\n";
    }
  }
  for (const auto& [path, line] : have) {
    if (!want.contains(path)) out += "  unexpected " + path + ": " + line + "\n";
  }
  return out;
}

std::string settings_with_time(const std::string& settings, const std::string& time) {
  std::string out;
  std::size_t begin = 0;
  while (begin < settings.size()) {
    std::size_t end = settings.find_first_of("\r\n", begin);
    const bool ended = end != std::string::npos;
    if (!ended) end = settings.size();
    const std::string line = settings.substr(begin, end - begin);
    if (line.find("PATCH_UNIXTIME = ") != std::string::npos) {
      out += "PATCH_UNIXTIME = " + time + "\n";
    } else {
      out += line;
      if (ended) out += "\n";
    }
    if (!ended) break;
    begin = end + (settings.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return out;
}

void remove_path(Tree& tree, const std::string& path) {
  for (auto it = tree.begin(); it != tree.end();) {
    if (it->first == path || it->first.starts_with(path + "/")) {
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
}

void rename_path(Tree& tree, const std::string& from, const std::string& to) {
  remove_path(tree, to);
  Tree moved;
  for (auto it = tree.begin(); it != tree.end();) {
    if (it->first == from || it->first.starts_with(from + "/")) {
      moved[to + it->first.substr(from.size())] = std::move(it->second);
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  tree.merge(moved);
}

void edit_file(Tree& tree, const std::string& path, const std::string& content, bool in_place) {
  Entry& entry = tree.at(path);
  if (in_place) {
    // Every name of the file sees the new content.
    if (entry.file != 0) {
      for (auto& [other, other_entry] : tree) {
        if (other_entry.kind == Entry::Kind::file && other_entry.file == entry.file) other_entry.content = content;
      }
    }
    entry.content = content;
  } else {
    entry.content = content;
    entry.file = 0;
  }
}

}  // namespace vandrel::testing::sim
