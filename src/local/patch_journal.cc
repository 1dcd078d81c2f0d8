#include "local/patch_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/regular_file.h"
#include "base/safe_text.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "local/file_io.h"
#include "local/replacement_file.h"

namespace vandrel::local {
namespace {

// The journal is lines of words separated by one blank. A word is written with every byte but
// letters, digits and "._/+-:,=" as %XX, and the empty word as "%", so that any path or name
// (blanks, line ends, bytes that are not UTF-8) reads back exactly.
constexpr std::string_view kHeading = "vandrel-agent patch journal";
constexpr std::string_view kLegacyApplying = "applying\n";
constexpr std::string_view kLegacyCompleting = "completing\n";
// A state slot: one sector, which a disk writes whole or not at all (and which the checksum
// tells from a torn one all the same).
constexpr std::size_t kSlot = 512;
// The longest line a journal may hold: a file line of paths the kernel can name, escaped, and
// far below what would cost the agent memory. The journal is read through a buffer this large.
constexpr std::size_t kLongestLine = std::size_t{256} * 1024;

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
    {PatchPhase::rolled_back, "rolled back"},
    {PatchPhase::applying, "applying"},
    {PatchPhase::kept, "kept"},
};

constexpr struct {
  RollbackKind kind;
  const char* name;
} kKinds[] = {{RollbackKind::none, "none"}, {RollbackKind::failed, "failed"}, {RollbackKind::undone, "undone"},
               {RollbackKind::by_operator, "operator"}};

constexpr struct {
  FileRole role;
  const char* name;
} kRoles[] = {{FileRole::settings, "settings"}, {FileRole::delivered_settings, "delivered-settings"}};

// encoded() and decoded() share this set: taking a character out makes journals already on disk
// unreadable. Neither the blank nor "%" may join it, as they separate words and begin escapes.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._/+-:,=").find(c) != std::string_view::npos;
}

void append_encoded(std::string& out, char c) {
  if (plain(c)) {
    out.push_back(c);
    return;
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHex[byte >> 4U]);
  out.push_back(kHex[byte & 0xFU]);
}

std::string encoded(std::string_view word) {
  if (word.empty()) return "%";
  std::string out;
  for (const char c : word) append_encoded(out, c);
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

// The whole word must be the number: an empty word, trailing characters or a value too large for
// Number is refused.
template <typename Number>
Number number_from(std::string_view word) {
  Number value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) throw Unreadable("a broken number");
  return value;
}

std::string line_of(const PatchFile& file) {
  std::string line = "file " + encoded(file.folder) + " " + encoded(file.leaf) + " " + encoded(file.staged) + " " +
                     encoded(file.kept) + " " + std::to_string(file.device) + " " + std::to_string(file.inode) + " " +
                     std::to_string(file.missing.size());
  for (const std::string& folder : file.missing) line += " " + encoded(folder);
  for (const auto& known : kRoles) {
    if (file.role == known.role) line += std::string(" ") + known.name;
  }
  if (file.replaces) line += *file.replaces ? " replaces" : " adds";
  if (!file.target.empty()) line += " target=" + encoded(file.target);
  line.push_back('\n');
  return line;
}

PatchFile file_from(const std::vector<std::string_view>& words) {
  constexpr std::size_t kFixed = 8;  // "file", folder, leaf, staged, kept, device, inode, count
  if (words.size() < kFixed) throw Unreadable("a file line cut short");
  const auto missing = number_from<std::size_t>(words[7]);
  if (missing > words.size() - kFixed) throw Unreadable("a file line of the wrong length");
  PatchFile file;
  file.folder = decoded(words[1]);
  file.leaf = decoded(words[2]);
  file.staged = decoded(words[3]);
  file.kept = decoded(words[4]);
  file.device = number_from<std::uint64_t>(words[5]);
  file.inode = number_from<std::uint64_t>(words[6]);
  for (std::size_t i = 0; i < missing; ++i) file.missing.push_back(decoded(words[kFixed + i]));
  for (std::size_t i = kFixed + missing; i < words.size(); ++i) {
    const std::string_view flag = words[i];
    bool known_flag = false;
    for (const auto& known : kRoles) {
      if (flag == known.name) {
        file.role = known.role;
        known_flag = true;
      }
    }
    if (flag == "replaces" || flag == "adds") {
      file.replaces = flag == "replaces";
      known_flag = true;
    }
    if (flag.starts_with("target=")) {
      file.target = decoded(flag.substr(std::string_view("target=").size()));
      known_flag = true;
    }
    if (!known_flag) throw Unreadable("an unknown word on a file line");
  }
  if (!file.folder.starts_with('/') || file.leaf.empty() || file.leaf.find('/') != std::string::npos ||
      !is_reserved_name(file.staged) || (!file.kept.empty() && !is_reserved_name(file.kept))) {
    throw Unreadable("a file line that names what the agent never stages");
  }
  return file;
}

// FNV-1a: a torn slot is told from a whole one; no adversary writes the journal.
std::string checksum(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  std::string out(16, '0');
  for (std::size_t i = 0; i < 16; ++i, hash >>= 4U) out[15 - i] = "0123456789abcdef"[hash & 0xFU];
  return out;
}

const char* kind_name(RollbackKind kind) {
  for (const auto& known : kKinds) {
    if (kind == known.kind) return known.name;
  }
  return "none";
}

// "state <sequence> <phase> <script runs> <script ran> <rollback kind> <reason> <checksum>",
// padded with blanks to one slot. A reason too long for the slot is cut.
std::string slot_of(const PatchJournal& journal, std::uint64_t sequence) {
  std::string line = "state " + std::to_string(sequence) + " " + encoded(phase_name(journal.phase)) + " " +
                     std::to_string(journal.script_runs) + " " + (journal.script_ran ? "1" : "0") + " " +
                     kind_name(journal.rollback_kind) + " ";
  const std::size_t room = kSlot - 1 - 17 - line.size();
  std::string reason;
  for (const char c : journal.rollback_reason) {
    std::string one;
    append_encoded(one, c);
    if (reason.size() + one.size() > room) break;
    reason += one;
  }
  line += reason.empty() ? "%" : reason;
  line += " " + checksum(line);
  line.resize(kSlot - 1, ' ');
  line.push_back('\n');
  return line;
}

struct Slot {
  std::uint64_t sequence = 0;
  PatchPhase phase = PatchPhase::idle;
  int script_runs = 0;
  bool script_ran = false;
  RollbackKind kind = RollbackKind::none;
  std::string reason;
};

// A slot that is whole, or nullopt for a torn one.
std::optional<Slot> slot_from(std::string_view line) {
  const std::size_t end = line.find_last_not_of(' ');
  if (end == std::string_view::npos) return std::nullopt;
  line = line.substr(0, end + 1);
  const std::size_t last = line.rfind(' ');
  if (last == std::string_view::npos || checksum(line.substr(0, last)) != line.substr(last + 1)) return std::nullopt;
  const std::vector<std::string_view> words = words_of(line.substr(0, last));
  if (words.size() != 7) throw Unreadable("a state of the wrong length");
  Slot slot;
  slot.sequence = number_from<std::uint64_t>(words[1]);
  slot.phase = phase_named(decoded(words[2]));
  slot.script_runs = number_from<int>(words[3]);
  slot.script_ran = words[4] == "1";
  bool known_kind = false;
  for (const auto& known : kKinds) {
    if (words[5] == known.name) {
      slot.kind = known.kind;
      known_kind = true;
    }
  }
  if (!known_kind) throw Unreadable("an unknown kind of rollback");
  slot.reason = decoded(words[6]);
  return slot;
}

// Reads the journal a line at a time.
class Parser {
 public:
  void line(std::string_view line, std::uint64_t at) {
    if (!headed_) {
      if (line != kHeading) throw Unreadable("no heading");
      headed_ = true;
      return;
    }
    const std::vector<std::string_view> words = words_of(line);
    if (words[0] == "state") {
      if (!slots_at_) slots_at_ = at;
      ++slots_;
      if (std::optional<Slot> slot = slot_from(line); slot && (!latest_ || slot->sequence > latest_->sequence)) {
        latest_ = std::move(slot);
      }
    } else if (words[0] == "file") {
      journal_.files.push_back(file_from(words));
    } else if (words[0] == "stale" && words.size() == 3) {
      journal_.stale.emplace_back(decoded(words[1]), decoded(words[2]));
      if (!journal_.stale.back().first.starts_with('/') || !is_reserved_name(journal_.stale.back().second)) {
        throw Unreadable("a stale name that is not the agent's");
      }
    } else if (words[0] == "pad") {
    } else if (words[0] == "patch" && words.size() == 2) {
      journal_.patch_time = decoded(words[1]);
    } else if (words[0] == "previous" && words.size() == 2) {
      journal_.previous_patch_time = decoded(words[1]);
    } else if (words[0] == "new" && words.size() == 2) {
      journal_.new_patch_time = decoded(words[1]);
    } else if (words[0] == "phase" && words.size() == 2) {
      // An earlier version's journal: its phase on a line of its own.
      journal_.phase = phase_named(decoded(words[1]));
      phased_ = true;
    } else if (line == "script ran") {
      journal_.script_ran = true;
      journal_.script_runs = std::max(journal_.script_runs, 1);
    } else if (words[0] == "reason" && words.size() == 2) {
      journal_.rollback_reason = decoded(words[1]);
      journal_.rollback_kind = RollbackKind::failed;
    } else {
      throw Unreadable("an unknown line");
    }
  }

  PatchJournal finish(std::optional<std::uint64_t>& slots_at, std::uint64_t& sequence) {
    if (slots_ > 0) {
      if (slots_ != 2) throw Unreadable("not two states");
      if (!latest_) throw Unreadable("no state that is whole");
      journal_.phase = latest_->phase;
      journal_.script_runs = latest_->script_runs;
      journal_.script_ran = latest_->script_ran;
      journal_.rollback_kind = latest_->kind;
      journal_.rollback_reason = latest_->reason;
      slots_at = slots_at_;
      sequence = latest_->sequence;
    } else if (!phased_) {
      throw Unreadable("no phase of a patch under way");
    }
    if (journal_.phase == PatchPhase::idle || journal_.phase == PatchPhase::applying) {
      throw Unreadable("no phase of a patch under way");
    }
    return std::move(journal_);
  }

 private:
  PatchJournal journal_;
  bool headed_ = false;
  bool phased_ = false;
  int slots_ = 0;
  std::optional<std::uint64_t> slots_at_;
  std::optional<Slot> latest_;
};

// The heading, the patch times and the padding to the first slot.
std::string head_of(const PatchJournal& journal) {
  std::string head(kHeading);
  head += "\npatch " + encoded(journal.patch_time) + "\nprevious " + encoded(journal.previous_patch_time) + "\n";
  if (!journal.new_patch_time.empty()) head += "new " + encoded(journal.new_patch_time) + "\n";
  const std::size_t padded = (head.size() + std::string_view("pad \n").size() + kSlot - 1) / kSlot * kSlot;
  std::string pad = "pad ";
  pad.resize(padded - head.size() - 1, ' ');
  return head + pad + "\n";
}

base::UniqueFd open_folder_of(const std::filesystem::path& file) {
  const std::filesystem::path folder_path = file.parent_path();
  base::UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw HostFault(base::errno_text("cannot open", folder_path), errno);
  return folder;
}

}  // namespace

const char* phase_name(PatchPhase phase) {
  for (const auto& known : kPhases) {
    if (phase == known.phase) return known.name;
  }
  return "idle";
}

PatchJournal PatchJournalFile::read() {
  appending_.reset();
  slots_at_.reset();
  sequence_ = 0;
  std::string why;
  const base::UniqueFd in = base::open_regular_file(file_, O_RDONLY | O_NOFOLLOW, why);
  if (!in) {
    PatchJournal none;
    if (why != base::system_error_text(ENOENT)) none.problem = "cannot read " + file_.string() + ": " + why;
    return none;
  }
  const auto unreadable = [&](const std::string& what) {
    PatchJournal none;
    none.problem = "patch journal " + file_.string() + " is not one the agent writes (" + what + ")";
    return none;
  };
  const auto buffer = std::make_unique_for_overwrite<char[]>(kLongestLine);
  std::size_t held = 0;
  std::uint64_t line_at = 0;
  Parser parser;
  bool first = true;
  try {
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer.get() + held, kLongestLine - held);
      if (n < 0) {
        if (errno == EINTR) continue;
        PatchJournal none;
        none.problem = base::errno_text("cannot read", file_);
        return none;
      }
      held += static_cast<std::size_t>(n);
      if (first && n == 0 && held == 0) throw Unreadable("empty");
      if (first) {
        // An earlier version's journal of one word.
        const std::string_view whole(buffer.get(), held);
        if (n == 0 || held >= kLegacyApplying.size()) {
          first = false;
          if (whole == kLegacyApplying || whole == kLegacyCompleting) {
            PatchJournal legacy;
            legacy.phase = whole == kLegacyApplying ? PatchPhase::applying : PatchPhase::completing;
            return legacy;
          }
        }
      }
      std::size_t begin = 0;
      for (;;) {
        const char* end = static_cast<const char*>(std::memchr(buffer.get() + begin, '\n', held - begin));
        if (end == nullptr) break;
        const auto length = static_cast<std::size_t>(end - (buffer.get() + begin));
        parser.line(std::string_view(buffer.get() + begin, length), line_at);
        line_at += length + 1;
        begin += length + 1;
      }
      std::memmove(buffer.get(), buffer.get() + begin, held - begin);
      held -= begin;
      // The last line of an append that a crash cut short has no end: it is dropped.
      if (n == 0) break;
      if (held == kLongestLine) throw Unreadable("a line longer than " + std::to_string(kLongestLine) + " bytes");
    }
    PatchJournal journal = parser.finish(slots_at_, sequence_);
    // An earlier version's journal: its patch gave the settings the time it was fetched for.
    if (journal.new_patch_time.empty()) journal.new_patch_time = journal.patch_time;
    return journal;
  } catch (const Unreadable& failure) {
    slots_at_.reset();
    return unreadable(failure.what());
  }
}

void PatchJournalFile::write(const PatchJournal& journal) {
  // Whatever happens below, the file appended to is not the journal any more.
  appending_.reset();
  const base::UniqueFd folder = open_folder_of(file_);
  const std::string name = file_.filename().string();
  if (journal.phase == PatchPhase::idle) {
    slots_at_.reset();
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
      if (errno == ENOENT) return;
      throw HostFault(base::errno_text("cannot remove", file_), errno);
    }
  } else {
    std::string content = head_of(journal);
    const std::uint64_t slots_at = content.size();
    // Both slots hold the state; the latest is the one the next mark() does not write.
    const std::uint64_t sequence = sequence_ + 2;
    const bool first_is_latest = sequence % 2 == 0;
    content += slot_of(journal, first_is_latest ? sequence : sequence - 1);
    content += slot_of(journal, first_is_latest ? sequence - 1 : sequence);
    for (const PatchFile& file : journal.files) content += line_of(file);
    for (const auto& [where, stale] : journal.stale) content += "stale " + encoded(where) + " " + encoded(stale) + "\n";
    try {
      ReplacementFile record(folder.get(), file_.string());
      record.write(content);
      record.commit(name);
    } catch (const HostFault&) {
      // The new file may be left under its temporary name, should its removal have failed too.
      may_have_left_ = true;
      throw;
    }
    slots_at_ = slots_at;
    sequence_ = sequence;
  }
  sync_folder(folder.get(), file_.parent_path().string());
}

void PatchJournalFile::mark(const PatchJournal& journal) {
  if (!slots_at_) {
    write(journal);
    return;
  }
  std::string why;
  const base::UniqueFd out = base::open_regular_file(file_, O_WRONLY | O_NOFOLLOW, why);
  if (!out) throw HostFault("cannot open " + file_.string() + ": " + why, errno);
  const std::uint64_t sequence = sequence_ + 1;
  const std::string slot = slot_of(journal, sequence);
  const auto at = static_cast<off_t>(*slots_at_ + (sequence % 2 == 0 ? 0 : kSlot));
  const ssize_t written = ::pwrite(out.get(), slot.data(), slot.size(), at);
  if (written != static_cast<ssize_t>(slot.size())) {
    throw HostFault(base::errno_text("cannot write", file_, written < 0 ? errno : EIO), written < 0 ? errno : EIO);
  }
  if (::fdatasync(out.get()) != 0) throw HostFault(base::errno_text("cannot flush", file_), errno);
  sequence_ = sequence;
}

void PatchJournalFile::append(const PatchFile& file) {
  if (!appending_) {
    std::string why;
    appending_ = base::open_regular_file(file_, O_WRONLY | O_APPEND | O_NOFOLLOW, why);
    if (!appending_) throw HostFault("cannot open " + file_.string() + ": " + why, errno);
  }
  if (!write_all(appending_.get(), line_of(file))) {
    const int error = errno;
    // A line written in part may end the file: the staging is given up, and the journal written
    // anew or cleared before another line goes in.
    appending_.reset();
    throw HostFault(base::errno_text("cannot write", file_, error), error);
  }
}

}  // namespace vandrel::local
