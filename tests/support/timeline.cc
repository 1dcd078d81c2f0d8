/*
 * Merges events and log records by position, not by clock: add() stores a record count with each
 * event, and lines() reads the log afresh and uses those counts to interleave the two.
 */
#include "support/timeline.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "support/agent_fixture.h"

namespace vandrel::testing {
namespace {

// A file that cannot be opened counts as 0 lines.
std::size_t count_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // Searching resumes after the inserted text, so a `to` containing `from` cannot loop forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

void Timeline::add(std::string_view event) {
  events_.emplace_back(count_lines(tree_.log_file()) + (held_records_ ? held_records_() : 0), event);
}

void Timeline::abbreviate(const std::filesystem::path& path, std::string name) {
  abbreviations_.emplace_back(path.string(), std::move(name));
}

std::vector<std::string> Timeline::lines() const {
  const std::vector<std::string> records = tree_.log_records();
  std::vector<std::string> lines;
  std::size_t merged = 0;
  for (const auto& [log_count, event] : events_) {
    // An event stamped 2 follows records 0 and 1; events with equal stamps keep their order of
    // adding.
    for (; merged < log_count && merged < records.size(); ++merged) lines.push_back(records[merged]);
    lines.push_back(event);
  }
  for (; merged < records.size(); ++merged) lines.push_back(records[merged]);
  for (auto& line : lines) {
    // Order matters: a folder abbreviated before a path inside it keeps the longer path from
    // matching.
    for (const auto& [from, to] : abbreviations_) replace_all(line, from, to);
  }
  return lines;
}

}  // namespace vandrel::testing
