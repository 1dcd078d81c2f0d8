/*
 * Turns a PatchJournal into lines of text and back, and keeps that text in one file. write()
 * builds the whole text and swaps it in as a replacement, or deletes the file when the phase is
 * idle; append() adds one file line to what is already there, so a write() must come first. read()
 * goes the other way: it parses line by line, and content that does not fit is thrown as
 * Unreadable and caught there, so that a caller sees an idle journal with a problem text instead
 * of an exception.
 */
#include "local/patch_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "base/regular_file.h"
#include "base/safe_text.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "base/whole_file.h"
#include "local/file_io.h"
#include "local/replacement_file.h"

namespace vandrel::local {
namespace {

// The journal is lines of words separated by one blank. A word is written with every byte but
// letters, digits and "._/+-:,=" as %XX, and the empty word as "%", so that any path or name
// (blanks, line ends, bytes that are not UTF-8) reads back exactly.
constexpr std::string_view kHeading = "vandrel-agent patch journal";
// The most of a journal that is read: about four million staged files' lines.
constexpr std::size_t kMostJournalBytes = std::size_t{1} << 30;
constexpr std::string_view kLegacyApplying = "applying\n";
constexpr std::string_view kLegacyCompleting = "completing\n";

// Serves both directions, phase to name and name to phase. A phase without a row here would be
// written as "idle", which parse() refuses, so a new enumerator needs its row too.
constexpr struct {
  PatchPhase phase;
  const char* name;
} kPhases[] = {
    {PatchPhase::idle, "idle"},
    {PatchPhase::staging, "staging"},
    {PatchPhase::swapping, "swapping"},
    {PatchPhase::completing, "completing"},
    {PatchPhase::verifying, "verifying"},
    {PatchPhase::keeping, "keeping"},
    {PatchPhase::rolling_back, "rolling back"},
    {PatchPhase::applying, "applying"},
};

// encoded() and decoded() share this set: taking a character out makes journals already on disk
// unreadable. Neither the blank nor "%" may join it, as they separate words and begin escapes.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._/+-:,=").find(c) != std::string_view::npos;
}

// A blank (0x20) becomes "%20" and "%" itself becomes "%25", so a lone "%" can only mean the empty
// word.
std::string encoded(std::string_view word) {
  if (word.empty()) return "%";
  std::string out;
  for (const char c : word) {
    if (plain(c)) {
      out.push_back(c);
    } else {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      // Unsigned first, since a plain char may be negative and its shifted value would then index
      // outside kHex.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4U]);
      out.push_back(kHex[byte & 0xFU]);
    }
  }
  return out;
}

// Thrown while reading: the journal holds what the agent never writes.
class Unreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string decoded(std::string_view word) {
  if (word == "%") return {};
  std::string out;
  for (std::size_t at = 0; at < word.size(); ++at) {
    if (word[at] != '%') {
      if (!plain(word[at])) throw Unreadable("a character out of place");
      out.push_back(word[at]);
      continue;
    }
    unsigned value = 0;
    // Both digits must lie inside the word: "%4" has size 2 and is refused at 0 + 2 >= 2, while
    // "%41" passes.
    if (at + 2 >= word.size()) throw Unreadable("an escape cut short");
    const auto [end, error] = std::from_chars(word.data() + at + 1, word.data() + at + 3, value, 16);
    // from_chars stops at the first character that is no hex digit, so "%4g" parses without an
    // error but ends one short.
    if (error != std::errc() || end != word.data() + at + 3) throw Unreadable("a broken escape");
    out.push_back(static_cast<char>(value));
    at += 2;
  }
  return out;
}

// Yields at least one word, an empty one for an empty line, so parse() may look at words[0]
// unchecked.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t begin = 0; begin <= line.size();) {
    const std::size_t end = std::min(line.find(' ', begin), line.size());
    words.push_back(line.substr(begin, end - begin));
    begin = end + 1;
  }
  return words;
}

PatchPhase phase_named(std::string_view name) {
  for (const auto& known : kPhases) {
    if (name == known.name) return known.phase;
  }
  throw Unreadable("an unknown phase");
}

// The count of missing folders stands before their names, so that file_from() can tell a complete
// line from a damaged one. With one missing folder the line has 8 + 1 = 9 words.
std::string line_of(const PatchFile& file) {
  std::string line = "file " + encoded(file.folder) + " " + encoded(file.leaf) + " " + encoded(file.staged) + " " +
                     encoded(file.kept) + " " + std::to_string(file.device) + " " + std::to_string(file.inode) + " " +
                     std::to_string(file.missing.size());
  for (const std::string& folder : file.missing) line += " " + encoded(folder);
  line.push_back('\n');
  return line;
}

// The whole word must be the number: an empty word, trailing characters or a value too large for
// Number is refused.
template <typename Number>
Number number_from(std::string_view word) {
  Number value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) throw Unreadable("a broken number");
  return value;
}

PatchFile file_from(const std::vector<std::string_view>& words) {
  constexpr std::size_t kFixed = 8;  // "file", folder, leaf, staged, kept, device, inode, count
  if (words.size() < kFixed) throw Unreadable("a file line cut short");
  const auto missing = number_from<std::size_t>(words[7]);
  // This also bounds the loop below by the words really there. A count so large that the sum wraps
  // gives less than 8, which cannot equal a size already known to be at least 8.
  if (words.size() != kFixed + missing) throw Unreadable("a file line of the wrong length");
  PatchFile file;
  file.folder = decoded(words[1]);
  file.leaf = decoded(words[2]);
  file.staged = decoded(words[3]);
  file.kept = decoded(words[4]);
  file.device = number_from<std::uint64_t>(words[5]);
  file.inode = number_from<std::uint64_t>(words[6]);
  for (std::size_t i = 0; i < missing; ++i) file.missing.push_back(decoded(words[kFixed + i]));
  // An empty kept name is allowed; a kept name that is given must be a reserved one, as the staged
  // name must.
  if (!file.folder.starts_with('/') || file.leaf.empty() || file.leaf.find('/') != std::string::npos ||
      !is_reserved_name(file.staged) || (!file.kept.empty() && !is_reserved_name(file.kept))) {
    throw Unreadable("a file line that names what the agent never stages");
  }
  return file;
}

PatchJournal parse(std::string_view content) {
  PatchJournal journal;
  // The old form has no heading and must match as the whole content, so it is tested before the
  // line loop.
  if (content == kLegacyApplying || content == kLegacyCompleting) {
    journal.phase = content == kLegacyApplying ? PatchPhase::applying : PatchPhase::completing;
    return journal;
  }
  bool headed = false;
  bool phased = false;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    // The last line of an append that a crash cut short has no end: it is dropped.
    if (end == std::string_view::npos) break;
    const std::string_view line = content.substr(0, end);
    content.remove_prefix(end + 1);
    if (!headed) {
      if (line != kHeading) throw Unreadable("no heading");
      headed = true;
      continue;
    }
    const std::vector<std::string_view> words = words_of(line);
    // The phase name is one encoded word, "rolling%20back" for example, so two words are right for
    // every phase.
    if (words[0] == "phase" && words.size() == 2) {
      journal.phase = phase_named(decoded(words[1]));
      phased = true;
    } else if (words[0] == "patch" && words.size() == 2) {
      journal.patch_time = decoded(words[1]);
    } else if (words[0] == "previous" && words.size() == 2) {
      journal.previous_patch_time = decoded(words[1]);
    } else if (words[0] == "file") {
      journal.files.push_back(file_from(words));
    } else if (line == "script ran") {
      journal.script_ran = true;
    } else if (words[0] == "reason" && words.size() == 2) {
      journal.rollback_reason = decoded(words[1]);
    } else {
      throw Unreadable("an unknown line");
    }
  }
  // Idle is stored as the absence of the file, and applying is accepted only in the old form
  // above, so neither may stand in a journal with a heading.
  if (!phased || journal.phase == PatchPhase::idle || journal.phase == PatchPhase::applying) {
    throw Unreadable("no phase of a patch under way");
  }
  return journal;
}

}  // namespace

const char* phase_name(PatchPhase phase) {
  for (const auto& known : kPhases) {
    if (phase == known.phase) return known.name;
  }
  return "idle";
}

PatchJournal PatchJournalFile::read() const {
  std::string content;
  try {
    // The journal grows with the patch, a line per file: its bound is a patch of millions of files.
    content = base::read_whole_file(file_, kMostJournalBytes);
  } catch (const base::FileReadError& failure) {
    PatchJournal none;
    // A journal that does not exist is the normal state between patches and is no problem; any
    // other failure to read is reported.
    if (failure.reason() != base::system_error_text(ENOENT)) none.problem = failure.what();
    return none;
  }
  try {
    return parse(content);
  } catch (const Unreadable& failure) {
    PatchJournal none;
    none.problem = "patch journal " + file_.string() + " is not one the agent writes (" + failure.what() + ")";
    return none;
  }
}

void PatchJournalFile::write(const PatchJournal& journal) {
  const std::filesystem::path folder_path = file_.parent_path();
  const base::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw HostFault(base::errno_text("cannot open", folder_path));
  const std::string name = file_.filename().string();
  if (journal.phase == PatchPhase::idle) {
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
      // Already gone, so clearing twice is harmless and there is no removal to sync.
      if (errno == ENOENT) return;
      throw HostFault(base::errno_text("cannot remove", file_));
    }
  } else {
    std::string content(kHeading);
    content += "\nphase " + encoded(phase_name(journal.phase)) + "\n";
    content += "patch " + encoded(journal.patch_time) + "\n";
    content += "previous " + encoded(journal.previous_patch_time) + "\n";
    for (const PatchFile& file : journal.files) content += line_of(file);
    if (journal.script_ran) content += "script ran\n";
    if (!journal.rollback_reason.empty()) content += "reason " + encoded(journal.rollback_reason) + "\n";
    ReplacementFile record(folder.get(), file_.string());
    record.write(content);
    record.commit(name);
  }
  // Makes the rename or the removal itself durable; without it a power cut could bring the earlier
  // journal back.
  sync_folder(folder.get(), folder_path.string());
}

void PatchJournalFile::append(const PatchFile& file) {
  std::string why;
  const base::UniqueFd out = base::open_regular_file(file_, O_WRONLY | O_APPEND | O_NOFOLLOW, why);
  if (!out) throw HostFault("cannot open " + file_.string() + ": " + why);
  // The line end comes last in the line, so an append cut short leaves a tail that parse() drops.
  if (!write_all(out.get(), line_of(file))) throw HostFault(base::errno_text("cannot write", file_));
}

}  // namespace vandrel::local
