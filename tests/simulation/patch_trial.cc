#include "simulation/patch_trial.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/environment.h"
#include "agent/vandrel_agent.h"
#include "local/file_io.h"
#include "local/installation.h"
#include "local/operator_requests.h"
#include "local/patch_journal.h"
#include "simulation/sim_world.h"
#include "simulation/tree_model.h"
#include "support/file_records.h"
#include "support/signed_patches.h"

namespace vandrel::testing::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Rng = std::mt19937_64;

constexpr char kLocalTime[] = "1700000000";
const std::string kSettings = "tarvex/settings.py";
const std::string kScript = "angent_temp.py";
const std::string kInterpreter = "/usr/bin/python3";
const std::string kCheckName = "10-health";
const std::string kUndoneByOperator = "undone by the operator";
// The storm ends here at the latest; what was planned for later is called off.
constexpr Duration kStormEnds = 30min;
// A trial that has not settled by then has failed.
constexpr Duration kHorizon = 5h;
// Once settled, the agent is watched this much longer (a storm of retries would show).
constexpr Duration kWatchAfterSettling = 3min;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_reserved(std::string_view name) {
  return name.starts_with(".vandrel-agent-") &&
         (name.ends_with(".staged") || name.ends_with(".kept") || name.ends_with(".tmp"));
}

std::string base_name(const char* path) {
  if (path == nullptr) return {};
  const std::string_view p(path);
  const std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

mode_t process_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// One file record of a patch, and where a valid one puts its file.
struct Record {
  std::vector<std::string> components;
  std::string name;
  std::string content;
  bool valid = true;
  std::string target;  // below the server folder
};

// What a patch's manifest is: none; one that lists exactly what is delivered (signed by the
// publisher); one whose files were changed after it was signed; one past its expiry; one signed
// for another patch time; one signed by a key no host trusts.
enum class ManifestKind { none, good, tampered, expired, wrong_time, stranger };

const char* manifest_name(ManifestKind kind) {
  switch (kind) {
    case ManifestKind::none: return "no manifest";
    case ManifestKind::good: return "signed";
    case ManifestKind::tampered: return "tampered";
    case ManifestKind::expired: return "expired";
    case ManifestKind::wrong_time: return "signed for another time";
    case ManifestKind::stranger: return "signed by a stranger";
  }
  return "?";
}

struct PatchPlan {
  std::string time;
  std::vector<Record> records;
  std::string completion;
  int lag = 0;  // negative: the server never comes up on it
  bool start_fails = false;
  bool delivers_script = false;
  ManifestKind manifest = ManifestKind::none;
  std::string manifest_bytes;
  std::size_t manifest_at = 0;    // how many records go before the manifest's
  bool junk_manifest_first = false;  // a broken manifest delivered before the real one
  std::string tampered;              // the target served other than the publisher built it
  bool signed_by_publisher = false;
  bool good() const { return lag >= 0 && lag <= 4 && !start_fails; }
  // Whether it passes its verification on a host with or without the publisher's key, and the
  // text its rejection must hold.
  bool passes(bool keys) const {
    switch (manifest) {
      case ManifestKind::none: return !keys;
      case ManifestKind::good: return !keys || signed_by_publisher;
      case ManifestKind::stranger: return !keys;
      default: return false;
    }
  }
  std::string rejection(bool keys) const {
    if (manifest != ManifestKind::none && keys && !signed_by_publisher) return "rejected: no signature by a trusted key";
    switch (manifest) {
      case ManifestKind::none: return "rejected: no manifest came with it";
      case ManifestKind::tampered: return "rejected: " + tampered + ": ";
      case ManifestKind::expired: return "rejected: the manifest expired at 2024-01-01T00:00:00Z";
      case ManifestKind::wrong_time: return "rejected: the manifest is for patch time 1850000000";
      case ManifestKind::stranger: return keys ? "rejected: no signature by a trusted key" : "";
      case ManifestKind::good: return "";
    }
    return "";
  }
};

enum class OpKind { remove_folder, rename_folder, edit_in_place, replace_by_rename, remove_file, remove_failed_patch,
                    settings_to_link, change_keys };

const char* op_name(OpKind kind) {
  switch (kind) {
    case OpKind::remove_folder: return "removes the folder";
    case OpKind::rename_folder: return "renames the folder";
    case OpKind::edit_in_place: return "edits in place";
    case OpKind::replace_by_rename: return "replaces by a rename";
    case OpKind::remove_file: return "removes the file";
    case OpKind::remove_failed_patch: return "removes failed_patch";
    case OpKind::settings_to_link: return "turns settings.py into a link";
    case OpKind::change_keys: return "adds or removes the trusted key";
  }
  return "?";
}

// When an operator's hand acted, as the model needs to know it.
enum class When { not_yet, before_swap, after_swap, after_end, during };

struct Op {
  OpKind kind = OpKind::remove_file;
  std::string path;  // below the server folder
  int at = 0;
  When when = When::not_yet;
  bool happened = false;
};

enum class Outcome { applied, rolled_back, never_applied, rejected };

// Standard error goes nowhere while one lives.
class QuietStandardError {
 public:
  QuietStandardError() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_;
};

class Trial {
 public:
  Trial(std::uint64_t seed, fs::path dir, bool verbose)
      : seed_(seed), rng_(seed), dir_(std::move(dir)), umask_(process_umask()), verbose_(verbose) {}

  TrialResult run() {
    draw();
    TrialResult result;
    {
      Run calm(*this, false);
      calm.go();
      result.calm_changes = calm.world.changes();
      result.settled_after_seconds =
          calm.settled_at ? std::chrono::duration<double>(*calm.settled_at).count() : -1.0;
      calm.check("calm run");
      calm_changes_ = calm.world.changes();
      calm_requests_ = calm.world.vandrel->requests;
      report_ += calm.failures;
    }
    if (report_.empty()) {
      draw_storm();
      Run storm(*this, true);
      storm.go();
      storm.check("storm run");
      report_ += storm.failures;
    }
    result.passed = report_.empty();
    result.report = describe() + report_;
    return result;
  }

 private:
  // ---- drawing -------------------------------------------------------------------------------

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from.at(static_cast<std::size_t>(between(0, static_cast<int>(from.size()) - 1)));
  }

  Entry file_entry(std::string content, mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0) {
    Entry entry;
    entry.content = std::move(content);
    entry.mode = mode;
    entry.uid = uid;
    entry.gid = gid;
    return entry;
  }
  Entry folder_entry() {
    Entry entry;
    entry.kind = Entry::Kind::folder;
    entry.mode = 0755;
    return entry;
  }

  void draw() {
    const std::string eol = chance(0.3) ? "\r\n" : "\n";
    has_time_line_ = chance(0.8);
    local_time_ = has_time_line_ ? kLocalTime : "";
    settings_ = "VANDREL_IP = \"127.0.0.1\"" + eol + "VANDREL_PORT = 7000" + eol +
                (has_time_line_ ? "PATCH_UNIXTIME = " + std::string(kLocalTime) + eol : std::string()) +
                "DEBUG = False" + eol;

    old_["tarvex"] = folder_entry();
    old_[kSettings] = chance(0.5) ? file_entry(settings_, 0640, 0, 33) : file_entry(settings_);
    old_["VERSION"] = file_entry("old\n");
    old_["tarvex_server"] = file_entry("#!/bin/sh\n", 0755);
    std::vector<std::string> folders = {"app"};
    if (chance(0.5)) folders.push_back("app/lib");
    if (chance(0.5)) folders.push_back("static");
    if (chance(0.3)) folders.push_back("data");
    const std::vector<mode_t> modes = {0644, 0600, 0640, 02755, 0755};
    const std::vector<std::pair<uid_t, gid_t>> owners = {{0, 0}, {1000, 1000}, {0, 33}};
    for (const std::string& folder : folders) {
      old_[folder] = folder_entry();
      const int files = between(1, 3);
      for (int i = 1; i <= files; ++i) {
        const std::string path = folder + "/f" + std::to_string(i) + ".txt";
        const auto& [uid, gid] = pick(owners);
        old_[path] = file_entry("old " + path + "\n", pick(modes), uid, gid);
        files_.push_back(path);
      }
    }
    if (chance(0.3)) {
      // A second name of one file, in another folder.
      const std::string& first = pick(files_);
      Entry& entry = old_[first];
      entry.file = new_file_number();
      const std::string second = pick(folders) + "/second-name-of-" + base_name(first.c_str());
      old_[second] = entry;
      files_.push_back(second);
    }
    if (chance(0.08)) {
      // A one-shot script that no patch delivered: an operator's own (root's, written by root
      // alone), or one that another account planted.
      planted_script_safe_ = chance(0.5);
      old_[kScript] = planted_script_safe_ ? file_entry("PYTHON_PATH = " + kInterpreter + "\n", 0644)
                                           : file_entry("PYTHON_PATH = " + kInterpreter + "\n", 0664, 1000, 1000);
      planted_script_ = true;
    }
    for (const auto& [path, entry] : old_) {
      if (entry.kind == Entry::Kind::folder && path != "tarvex") old_folders_.push_back(path);
    }

    keys_ = chance(0.3);
    const int offers = chance(0.2) ? 2 : 1;
    for (int i = 0; i < offers; ++i) offers_.push_back(draw_patch(i, offers));
    script_plan_ = pick(std::vector<ScriptPlan>{ScriptPlan::works, ScriptPlan::works, ScriptPlan::works,
                                                 ScriptPlan::fails, ScriptPlan::hangs, ScriptPlan::kills_agent,
                                                 ScriptPlan::removes_a_target});
    // An operator's own script just works; one that removes a target is the last patch's.
    if (planted_script_ || (script_plan_ == ScriptPlan::removes_a_target && !offers_.back().delivers_script)) {
      script_plan_ = ScriptPlan::works;
    }
    lag_on_old_ = chance(0.08) ? -1 : 0;
    if (chance(0.4)) {
      check_plan_ = pick(std::vector<CheckPlan>{CheckPlan::passes, CheckPlan::passes, CheckPlan::fails_on_patch,
                                                CheckPlan::hangs_on_patch, CheckPlan::flaky, CheckPlan::fails_everywhere});
      // A check that fails its first run after a start costs a round: the server comes up soon
      // enough on a good patch to leave rounds for failed status queries.
      if (check_plan_ == CheckPlan::flaky) {
        for (PatchPlan& patch : offers_) patch.lag = std::min(patch.lag, 2);
      }
    }
    if (chance(0.1)) {
      failing_status_.insert(between(1, 12));
      if (chance(0.5)) failing_status_.insert(between(1, 12));
    }
  }

  PatchPlan draw_patch(int index, int offers) {
    PatchPlan patch;
    patch.time = index == 0 ? "1800000000" : "1900000000";
    patch.completion = patch.time;
    // One good patch at most, and only the greatest: its files are the tree's in the end.
    const bool good = index == offers - 1 ? chance(offers == 1 ? 0.75 : 0.5) : false;
    if (good) {
      patch.lag = chance(0.7) ? 0 : between(1, 4);
    } else if (chance(0.5)) {
      patch.lag = -1;
    } else {
      patch.start_fails = true;
    }
    const auto add = [&](std::vector<std::string> components, std::string name, std::string content) {
      Record record{std::move(components), std::move(name), std::move(content), true, {}};
      for (const std::string& part : record.components) record.target += part + "/";
      record.target += record.name;
      patch.records.push_back(std::move(record));
    };
    add({}, "VERSION", "patch " + patch.time + "\n");
    const int more = between(1, 4);
    for (int i = 0; i < more; ++i) {
      switch (between(0, 4)) {
        case 0:
        case 1: {
          // A file the tree has.
          const std::string& path = pick(files_);
          const std::size_t slash = path.rfind('/');
          add({path.substr(0, slash)}, path.substr(slash + 1), "patched " + path + " " + patch.time + "\n");
          break;
        }
        case 2:
          add({pick(old_folders_)}, "n" + std::to_string(index) + std::to_string(i) + ".txt",
              "new file " + patch.time + "\n");
          break;
        case 3:
          add({"app", "new" + std::to_string(i)}, "x.txt", "new in a new folder " + patch.time + "\n");
          break;
        default:
          add({"top" + std::to_string(index) + std::to_string(i) + "/deep"}, "y.txt",
              "deep in new folders " + patch.time + "\n");
          break;
      }
    }
    if (chance(0.1)) {
      delivers_settings_ = true;
      add({"tarvex"}, "settings.py", settings_ + "DELIVERED = " + patch.time + "\n");
    }
    if (chance(0.2) && !planted_script_) {
      patch.delivers_script = true;
      add({}, kScript, "PYTHON_PATH = " + kInterpreter + "\nprint('migrating')\n");
    }
    if (chance(0.15)) {
      // The same target again: the later copy counts.
      const Record again = pick(patch.records);
      add(again.components, again.name, again.content + "second copy\n");
    }
    if (chance(0.15)) {
      add({".."}, "escape.txt", "outside\n");
      patch.records.back().valid = false;
    }
    if (chance(0.1)) {
      add({}, "tarvex", "a file where a folder is\n");
      patch.records.back().valid = false;
    }
    std::shuffle(patch.records.begin(), patch.records.end() - 1, rng_);
    draw_manifest(patch);
    return patch;
  }

  void draw_manifest(PatchPlan& patch) {
    if (!chance(keys_ ? 0.85 : 0.5)) return;
    patch.manifest = pick(std::vector<ManifestKind>{ManifestKind::good, ManifestKind::good, ManifestKind::good,
                                                    ManifestKind::good, ManifestKind::tampered, ManifestKind::expired,
                                                    ManifestKind::wrong_time, ManifestKind::stranger});
    // What the publisher built: each valid target with its last copy's content.
    std::map<std::string, std::string> built;
    for (const Record& record : patch.records) {
      if (record.valid) built[record.target] = record.content;
    }
    ManifestContents files(built.begin(), built.end());
    const std::string time = patch.manifest == ManifestKind::wrong_time ? "1850000000" : patch.time;
    const std::string expires = patch.manifest == ManifestKind::expired ? "2024-01-01T00:00:00Z"
                                : chance(0.3)                             ? "2030-01-01T00:00:00Z"
                                                                          : "";
    std::vector<const link::Ed25519SigningKey*> signers;
    if (patch.manifest == ManifestKind::stranger) {
      signers.push_back(&stranger_key());
    } else if (keys_ || chance(0.5)) {
      signers.push_back(&publisher_key());
      patch.signed_by_publisher = true;
    }
    patch.manifest_bytes = signed_manifest(time, files, signers, expires);
    if (patch.manifest == ManifestKind::tampered) {
      // The vandrel serves another content for a file than the publisher built: its last copy.
      for (auto record = patch.records.rbegin(); record != patch.records.rend(); ++record) {
        if (!record->valid) continue;
        record->content += "tampered\n";
        patch.tampered = record->target;
        break;
      }
    }
    patch.manifest_at = static_cast<std::size_t>(between(0, static_cast<int>(patch.records.size()) - 1));
    patch.junk_manifest_first = chance(0.1);
  }

  // The calls that meet `error` from a host, however the agent makes them: no space only where a
  // new block is needed, a refused right or a busy mount only where a name is changed.
  static std::set<FsCall> calls_meeting(int error) {
    switch (error) {
      case ENOSPC:
        return {FsCall::open, FsCall::write, FsCall::mkdir, FsCall::link, FsCall::rename};
      case EPERM:
        return {FsCall::rename, FsCall::link, FsCall::chmod, FsCall::chown};
      case EBUSY:
        return {FsCall::rename, FsCall::rmdir};
      default:
        return {};
    }
  }

  std::vector<int> choose_steps(int count, int low, int high) {
    std::vector<int> steps;
    for (int i = 0; i < count; ++i) steps.push_back(between(low, std::max(low, high)));
    return steps;
  }

  void draw_storm() {
    const int top = calm_changes_ + 10;
    if (chance(0.45)) {
      const bool reboot = chance(0.3);
      kills_.push_back({between(1, top), reboot});
      if (chance(0.3)) kills_.push_back({between(1, top + 20), chance(0.3)});
    }
    if (chance(0.4)) {
      HostFault fault;
      fault.at = between(1, top);
      const int kind = between(0, 5);
      if (kind <= 1) {
        fault.error = ENOSPC;
        fault.lasts = std::chrono::seconds(between(30, 600));
        fault.calls = {FsCall::open, FsCall::write, FsCall::mkdir, FsCall::link};
      } else if (kind == 2) {
        fault.error = EROFS;
        fault.lasts = std::chrono::seconds(between(10, 300));
      } else {
        // One call fails, with an error that call can meet; which call that is, the trial does
        // not know, so the error fits any of the kinds it names.
        fault.error = pick(std::vector<int>{EIO, ENOSPC, EIO, EPERM, EBUSY});
        fault.calls = calls_meeting(fault.error);
      }
      faults_.push_back(fault);
      if (chance(0.25)) {
        const int error = pick(std::vector<int>{EIO, ENOSPC});
        faults_.push_back(HostFault{between(1, top), error, {}, calls_meeting(error)});
      }
    }
    if (chance(0.35)) {
      Op op;
      op.at = between(1, top);
      std::vector<OpKind> kinds = {OpKind::remove_folder,     OpKind::rename_folder, OpKind::edit_in_place,
                                   OpKind::replace_by_rename, OpKind::remove_file,   OpKind::remove_failed_patch};
      if (!delivers_settings_) kinds.push_back(OpKind::settings_to_link);
      kinds.push_back(OpKind::change_keys);
      op.kind = pick(kinds);
      std::vector<std::string> editable = files_;
      editable.push_back(kSettings);
      switch (op.kind) {
        case OpKind::remove_folder:
        case OpKind::rename_folder:
          op.path = pick(old_folders_);
          break;
        case OpKind::edit_in_place:
        case OpKind::replace_by_rename:
          op.path = pick(editable);
          break;
        case OpKind::remove_file:
          op.path = pick(files_);
          break;
        case OpKind::remove_failed_patch:
        case OpKind::settings_to_link:
        case OpKind::change_keys:
          break;
      }
      op_ = op;
    }
    if (chance(0.2)) clock_step_ = {between(1, top), std::chrono::minutes(chance(0.6) ? between(2, 90) : -between(2, 90))};
    if (!op_ && has_time_line_ && chance(0.3)) {
      // An operator asks for the kept patch to be undone: before the patch (refused), while it is
      // under way (refused), or after it was kept (undone), as the change it comes at has it. The
      // agent keeps writing its state after the patch, so changes go on past the calm run's.
      undo_at_.push_back(between(1, calm_changes_ + 30));
      if (chance(0.2)) undo_at_.push_back(between(1, calm_changes_ + 40));
    }
    if (chance(0.3)) drops_.insert(between(2, calm_requests_ + 5));
    if (chance(0.05)) {
      // A target that cannot be replaced however often it is tried: immutable, or a mount point.
      std::vector<std::string> targets;
      for (const Record& record : offers_.back().records) {
        if (record.valid && old_.contains(record.target) && record.target != kSettings) targets.push_back(record.target);
      }
      if (!targets.empty()) stuck_ = StuckFile{pick(targets), chance(0.5) ? EPERM : EBUSY};
    }
  }

  std::string describe() const {
    std::ostringstream out;
    out << "trial " << seed_ << ": settings " << (has_time_line_ ? "with" : "without") << " its time line"
        << (keys_ ? "; the publisher's key trusted" : "");
    for (std::size_t i = 0; i < offers_.size(); ++i) {
      const PatchPlan& p = offers_[i];
      out << "; offer " << p.time << " (" << (p.good() ? "good" : "bad") << ", lag " << p.lag
          << (p.start_fails ? ", start fails" : "") << (p.delivers_script ? ", delivers the script" : "") << ", "
          << manifest_name(p.manifest) << (p.junk_manifest_first ? " after a broken one" : "") << "):";
      for (const Record& r : p.records) out << " " << (r.valid ? "" : "!") << r.target;
    }
    static const char* const kScriptPlans[] = {"works", "fails", "hangs", "kills the agent", "removes a target"};
    for (const PatchPlan& p : offers_) {
      if (p.delivers_script) {
        out << "; the script " << kScriptPlans[static_cast<int>(script_plan_)];
        break;
      }
    }
    out << "; old files " << (lag_on_old_ < 0 ? "never come up" : "come up");
    static const char* const kCheckPlans[] = {"none", "passes", "fails on a patch", "hangs on a patch",
                                              "fails its first run after a start", "fails everywhere"};
    if (check_plan_ != CheckPlan::none) out << "; a health check that " << kCheckPlans[static_cast<int>(check_plan_)];
    for (const int at : undo_at_) out << "; an undo asked for at change " << at;
    if (planted_script_) out << "; a planted script (" << (planted_script_safe_ ? "root's" : "another account's") << ")";
    for (const auto& [at, reboot] : kills_) out << "; " << (reboot ? "reboot" : "kill") << " at change " << at;
    for (const HostFault& fault : faults_) {
      out << "; " << std::strerror(fault.error) << " at change " << fault.at;
      if (fault.lasts) out << " for " << std::chrono::duration_cast<std::chrono::seconds>(*fault.lasts).count() << " s";
    }
    if (op_) out << "; the operator " << op_name(op_->kind) << " " << op_->path << " at change " << op_->at;
    if (clock_step_) {
      out << "; the clock steps " << std::chrono::duration_cast<std::chrono::minutes>(clock_step_->second).count()
          << " min at change " << clock_step_->first;
    }
    for (const int drop : drops_) out << "; the connection ends at request " << drop;
    if (stuck_) out << "; " << stuck_->path << " cannot be replaced (" << std::strerror(stuck_->error) << ")";
    if (!failing_status_.empty()) out << "; " << failing_status_.size() << " status queries fail";
    out << "\n";
    return out.str();
  }

  // ---- the model -----------------------------------------------------------------------------

  // Whether the health check lets a patch whose server comes up on it stay.
  bool check_passes_on_patch() const {
    return check_plan_ != CheckPlan::fails_on_patch && check_plan_ != CheckPlan::hangs_on_patch &&
           check_plan_ != CheckPlan::fails_everywhere;
  }
  bool kept_if_applied(const PatchPlan& patch) const { return patch.good() && check_passes_on_patch(); }

  Outcome expected_outcome() const {
    if (!offers_.back().passes(keys_for(offers_.back()))) return Outcome::rejected;
    if (stuck_) return Outcome::never_applied;
    return kept_if_applied(offers_.back()) ? Outcome::applied : Outcome::rolled_back;
  }

  void put_file(Tree& tree, const std::string& path, const std::string& content) const {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string folder = path.substr(0, slash);
      if (!tree.contains(folder)) {
        Entry entry;
        entry.kind = Entry::Kind::folder;
        entry.mode = 0777 & ~umask_;
        tree[folder] = entry;
      }
    }
    const auto found = tree.find(path);
    if (found != tree.end() && found->second.kind == Entry::Kind::file) {
      found->second.content = content;
      found->second.file = 0;
      return;
    }
    Entry entry;
    entry.mode = 0666 & ~umask_;
    entry.content = content;
    tree[path] = entry;
  }

  // The script an agent runs at a completion: the patch's own, or one that root alone can write.
  bool script_runs_in(const Tree& tree, const PatchPlan& patch) const {
    if (!tree.contains(kScript)) return false;
    if (patch.delivers_script) return true;
    const Entry& script = tree.at(kScript);
    return script.uid == 0 && (script.mode & 022) == 0;
  }

  Tree with_patch(Tree tree, const PatchPlan& patch) const {
    for (const Record& record : patch.records) {
      if (record.valid) put_file(tree, record.target, record.content);
    }
    std::string settings = kSettings;
    if (tree.at(settings).kind == Entry::Kind::link) settings = "tarvex/" + tree.at(settings).content;
    Entry& entry = tree.at(settings);
    entry.content = settings_with_time(entry.content, patch.time);
    entry.file = 0;
    if (script_runs_in(tree, patch)) tree.erase(kScript);
    if (patch.delivers_script && script_plan_ == ScriptPlan::removes_a_target) remove_path(tree, removed_target());
    return tree;
  }

  // The target a script that removes one removes: the patch's first valid one that is not
  // VERSION (which tells the server model whose files it runs on).
  std::string removed_target() const {
    for (const Record& record : offers_.back().records) {
      if (record.valid && record.target != "VERSION" && record.target != kScript && record.target != kSettings) {
        return record.target;
      }
    }
    return "VERSION";
  }

  void apply_op(Tree& tree, const Op& op) const {
    switch (op.kind) {
      case OpKind::remove_folder:
      case OpKind::remove_file:
        remove_path(tree, op.path);
        break;
      case OpKind::rename_folder:
        rename_path(tree, op.path, op.path + ".old");
        break;
      case OpKind::edit_in_place:
      case OpKind::replace_by_rename: {
        std::string path = op.path;
        if (!tree.contains(path)) break;
        if (tree.at(path).kind == Entry::Kind::link) path = "tarvex/" + tree.at(path).content;
        edit_file(tree, path, tree.at(path).content + "# operator\n", op.kind == OpKind::edit_in_place);
        break;
      }
      case OpKind::remove_failed_patch:
      case OpKind::change_keys:
        break;
      case OpKind::settings_to_link: {
        rename_path(tree, kSettings, "tarvex/settings.real");
        Entry link;
        link.kind = Entry::Kind::link;
        link.mode = 0;
        link.content = "settings.real";
        tree[kSettings] = link;
        break;
      }
    }
  }

  bool op_on_target(const Op& op) const {
    for (const PatchPlan& patch : offers_) {
      for (const Record& record : patch.records) {
        if (!record.valid) continue;
        if (record.target == op.path || record.target.starts_with(op.path + "/")) return true;
      }
    }
    return op.kind == OpKind::settings_to_link || (op.kind != OpKind::change_keys && op.path == kSettings);
  }

  // ---- one run of agent processes on a fresh tree --------------------------------------------

  struct Run {
    Run(Trial& of, bool stormy)
        : trial(of), storm(stormy), world(TimePoint(std::chrono::seconds(1'710'000'000))),
          root(of.dir_ / (stormy ? "storm" : "calm") / "tarvex"), installation(root),
          random(of.seed_ ^ (stormy ? 0x5eedULL : 0xca1dULL)) {}

    Trial& trial;
    bool storm;
    World world;
    fs::path root;
    local::Installation installation;
    Rng random;
    std::optional<Duration> settled_at;
    bool timed_out = false;
    int processes = 0;
    int version_swaps = 0;
    bool swap_begun = false;
    std::optional<std::string> final_patch_unixtime;
    const agent::VandrelAgent* agent = nullptr;
    std::optional<Op> op;
    std::string failures;
    std::set<std::string> start_failures;
    int undo_requests = 0;

    fs::path server() const { return installation.server_dir(); }

    void lay() {
      std::error_code ignored;
      fs::remove_all(root.parent_path(), ignored);
      fs::create_directories(installation.logs_folder());
      // Failures only, but for a trial replayed alone: its progress is worth reading then.
      std::ofstream(installation.config_file()) << (trial.verbose_ ? "LOG_LEVEL = INFO\n" : "LOG_LEVEL = ERROR\n");
      fs::create_directories(server());
      lay_tree(trial.old_, server());
      if (trial.keys_) trust_key(installation.trusted_keys_folder(), "publisher.pub", publisher_key().public_key());
      if (trial.check_plan_ != CheckPlan::none) {
        fs::create_directories(installation.health_checks_folder());
        const fs::path check = installation.health_checks_folder() / kCheckName;
        std::ofstream(check) << "#!/bin/sh\n";
        fs::permissions(check, fs::perms(0755));
      }
    }

    // The reason the memory gives for `time`, or nullopt when it does not remember it.
    std::optional<std::string> reason_of(const std::string& time) const {
      std::istringstream lines(failed_memory());
      std::string line;
      while (std::getline(lines, line)) {
        if (line != time) continue;
        std::string reason;
        std::getline(lines, reason);
        return reason;
      }
      return std::nullopt;
    }
    // The kept patch was undone by the operator's request.
    bool undone() const { return reason_of(trial.offers_.back().time) == kUndoneByOperator; }
    bool request_pending() const {
      const local::OperatorRequests requests(installation.requests_folder());
      return fs::exists(fs::symlink_status(requests.request_file())) ||
             fs::exists(fs::symlink_status(requests.taken_file()));
    }

    // A kept name in a folder the operator renamed after the patch was kept: it went with it.
    bool moved_away(const std::string& path) const {
      return op && op->happened && op->kind == OpKind::rename_folder && op->when == When::after_end &&
             path.starts_with(op->path + ".old/") && is_reserved(base_name(path.c_str())) && path.ends_with(".kept");
    }

    // A fault that lasts fails the resumptions tried while it holds (30 s apart, doubling), each
    // of which stops the server the one before started while it waited: one more trouble each.
    int lasting_faults() const {
      int more = 0;
      for (const HostFault& fault : trial.faults_) {
        if (fault.lasts && *fault.lasts > 2min) ++more;
      }
      return more;
    }

    // The operator's vandrel_agent --rollback, as far as its request.
    void ask_for_undo() {
      std::string busy;
      try {
        if (local::OperatorRequests(installation.requests_folder()).ask(busy)) ++undo_requests;
      } catch (const local::HostFault&) {
        // No folder for it yet: the command would say so, and nothing is asked.
      }
    }

    agent::Environment environment() {
      agent::Environment env;
      env.installation = installation;
      env.clock = [this] { return world.clock.wall(); };
      env.steady = [this] { return world.clock.steady(); };
      env.sleep = [this](std::chrono::milliseconds d) { world.sleep(d); };
      env.connector = world.vandrel;
      env.programs = world.programs;
      env.server_name = "vandrel";
      env.random = [this] { return std::uniform_real_distribution<double>(0, 1)(random); };
      return env;
    }

    int files_in() const {
      const std::string version = read_all(server() / "VERSION");
      for (std::size_t i = 0; i < trial.offers_.size(); ++i) {
        // The patch's VERSION, or a second copy of it, which the record sends after the first.
        if (version.starts_with("patch " + trial.offers_[i].time + "\n")) return static_cast<int>(i);
      }
      return -1;
    }

    std::string failed_memory() const { return read_all(installation.failed_patch_memory()); }

    bool remembers(const std::string& time) const {
      std::istringstream lines(failed_memory());
      std::string line;
      while (std::getline(lines, line)) {
        if (line == time) return true;
      }
      return false;
    }

    bool key_change_happened() const { return op && op->happened && op->kind == OpKind::change_keys; }

    bool outcome_reached() const {
      if (!key_change_happened()) return outcome_reached_as_assumed();
      // Each offer may have been verified before the change, or after it.
      const unsigned assumed = trial.keys_changed_for_;
      bool reached = false;
      for (unsigned changed = 0; changed < (1U << trial.offers_.size()); ++changed) {
        trial.keys_changed_for_ = changed;
        reached = reached || outcome_reached_as_assumed();
      }
      trial.keys_changed_for_ = assumed;
      return reached;
    }

    bool outcome_reached_as_assumed() const {
      if (fs::exists(installation.patch_journal())) return false;
      if (request_pending()) return false;
      if (undone()) {
        for (const PatchPlan& patch : trial.offers_) {
          if (!remembers(patch.time)) return false;
        }
        return true;
      }
      switch (trial.expected_outcome()) {
        case Outcome::applied:
          return files_in() == static_cast<int>(trial.offers_.size()) - 1;
        case Outcome::rolled_back:
        case Outcome::rejected:
          for (const PatchPlan& patch : trial.offers_) {
            if (!remembers(patch.time)) return false;
          }
          return true;
        case Outcome::never_applied:
          return remembers(trial.offers_.back().time);
      }
      return false;
    }

    void set_up_world() {
      SimVandrel& vandrel = *world.vandrel;
      for (const PatchPlan& patch : trial.offers_) {
        Offer offer;
        offer.time = patch.time;
        offer.completion = patch.completion;
        for (const Record& record : patch.records) {
          offer.records.push_back(file_record(record.components, record.name, record.content));
        }
        if (patch.manifest != ManifestKind::none) {
          std::vector<std::string> manifests;
          if (patch.junk_manifest_first) manifests.push_back(file_record({}, ".vandrel-patch-manifest", "junk\n"));
          manifests.push_back(file_record({}, ".vandrel-patch-manifest", patch.manifest_bytes));
          offer.records.insert(offer.records.begin() + static_cast<std::ptrdiff_t>(patch.manifest_at), manifests.begin(),
                               manifests.end());
        }
        vandrel.offers.push_back(std::move(offer));
      }
      SimPrograms& programs = *world.programs;
      programs.control_program = installation.control_program().string();
      programs.interpreter = kInterpreter;
      programs.script = trial.script_plan_;
      programs.script_removes = (server() / trial.removed_target()).string();
      programs.script_removes_on = static_cast<int>(trial.offers_.size()) - 1;
      programs.files_in = [this] { return files_in(); };
      if (trial.check_plan_ != CheckPlan::none) {
        programs.health_check = (installation.health_checks_folder() / kCheckName).string();
        programs.check = trial.check_plan_;
      }
      for (const PatchPlan& patch : trial.offers_) {
        programs.plan.lag_on_offer.push_back(patch.lag);
        programs.plan.start_fails_on_offer.push_back(patch.start_fails);
      }
      programs.plan.lag_on_old = trial.lag_on_old_;
      world.after_change = [this](const FsCallInfo& call, long result) { observe(call, result); };
      world.uncounted_folder = installation.logs_folder().string() + "/";
      world.at_wait = [this] { on_wait(); };
      if (!storm) return;
      programs.plan.failing_status = trial.failing_status_;
      world.faults = trial.faults_;
      vandrel.drops = trial.drops_;
      if (trial.stuck_) world.stuck.push_back(StuckFile{(server() / trial.stuck_->path).string(), trial.stuck_->error});
      for (const auto& [at, reboot] : trial.kills_) {
        Event event;
        event.kind = reboot ? Event::Kind::reboot : Event::Kind::kill;
        event.at = at;
        event.name = reboot ? "reboot" : "kill";
        world.events.push_back(event);
      }
      if (trial.clock_step_) {
        Event event;
        event.kind = Event::Kind::clock_step;
        event.at = trial.clock_step_->first;
        event.step = trial.clock_step_->second;
        event.name = "clock step";
        world.events.push_back(event);
      }
      for (const int at : trial.undo_at_) {
        Event event;
        event.kind = Event::Kind::operator_hand;
        event.at = at;
        event.name = "operator asks for an undo";
        event.act = [this] { ask_for_undo(); };
        world.events.push_back(event);
      }
      if (trial.op_) {
        op = trial.op_;
        Event event;
        event.kind = Event::Kind::operator_hand;
        event.at = op->at;
        event.name = std::string("operator ") + op_name(op->kind) + " " + op->path;
        event.act = [this] { operate(); };
        world.events.push_back(event);
      }
    }

    // What the model needs to know of the agent's calls: swaps begun and their renames.
    void observe(const FsCallInfo& call, long result) {
      if (result < 0) return;
      if (call.call == FsCall::rename || call.call == FsCall::link) {
        const std::string from = base_name(call.path);
        const std::string to = base_name(call.path2);
        if (to.ends_with(".staged") && is_reserved(to)) swap_begun = false;
        if (call.call == FsCall::rename && from.ends_with(".staged") && is_reserved(from) && !is_reserved(to)) {
          swap_begun = true;
          if (to == "VERSION" && path_of(call.dirfd2, call.path2) == (server() / "VERSION").string()) ++version_swaps;
        }
      }
    }

    void operate() {
      const local::PatchPhase phase = local::PatchJournalFile(installation.patch_journal()).read().phase;
      const bool ended = trial.expected_outcome() == Outcome::applied
                             ? files_in() == static_cast<int>(trial.offers_.size()) - 1
                             : remembers(trial.offers_.back().time);
      const bool file_op = op->kind == OpKind::edit_in_place || op->kind == OpKind::replace_by_rename ||
                           op->kind == OpKind::remove_file;
      if (phase == local::PatchPhase::idle || phase == local::PatchPhase::staging) {
        op->when = ended ? When::after_end : When::before_swap;
      } else if (phase == local::PatchPhase::swapping && !swap_begun && world.programs->running) {
        // Sealed, but the server not stopped yet: nothing of the swap has begun.
        op->when = When::before_swap;
      } else if ((phase == local::PatchPhase::completing || phase == local::PatchPhase::verifying) && file_op) {
        op->when = When::after_swap;
      } else {
        op->when = When::during;
      }
      if (trial.offers_.size() > 1 && op->when != When::before_swap) op->when = When::during;
      const fs::path at = server() / op->path;
      std::error_code error;
      switch (op->kind) {
        case OpKind::remove_folder:
          op->happened = fs::remove_all(at, error) > 0;
          break;
        case OpKind::rename_folder:
          fs::rename(at, at.string() + ".old", error);
          op->happened = !error;
          break;
        case OpKind::edit_in_place: {
          const fs::path real = fs::canonical(at, error);
          if (error) break;
          std::ofstream out(real, std::ios::binary | std::ios::app);
          out << "# operator\n";
          op->happened = out.good();
          break;
        }
        case OpKind::replace_by_rename: {
          const fs::path real = fs::canonical(at, error);
          struct stat st {};
          if (error || ::stat(real.c_str(), &st) != 0) break;
          const fs::path temp = real.parent_path() / ".operator-edit";
          std::ofstream(temp, std::ios::binary) << read_all(real) << "# operator\n";
          op->happened = ::chown(temp.c_str(), st.st_uid, st.st_gid) == 0 &&
                         ::chmod(temp.c_str(), st.st_mode & 07777) == 0 && ::rename(temp.c_str(), real.c_str()) == 0;
          break;
        }
        case OpKind::remove_file:
          op->happened = ::unlink(at.c_str()) == 0;
          break;
        case OpKind::remove_failed_patch:
          op->happened = ::unlink(installation.failed_patch_memory().c_str()) == 0;
          break;
        case OpKind::change_keys: {
          const fs::path key = installation.trusted_keys_folder() / "publisher.pub";
          if (fs::exists(key)) {
            op->happened = ::unlink(key.c_str()) == 0;
          } else {
            trust_key(installation.trusted_keys_folder(), "publisher.pub", publisher_key().public_key());
            op->happened = fs::exists(key);
          }
          break;
        }
        case OpKind::settings_to_link: {
          const fs::path settings = server() / kSettings;
          op->happened = ::rename(settings.c_str(), (server() / "tarvex/settings.real").c_str()) == 0 &&
                         ::symlink("settings.real", settings.c_str()) == 0;
          break;
        }
      }
    }

    bool storm_over() const {
      if (!storm) return true;
      const Duration now = world.clock.elapsed();
      if (now >= kStormEnds) return true;
      for (const Event& event : world.events) {
        if (event.at > world.changes()) return false;
      }
      for (const HostFault& fault : world.faults) {
        if (fault.at > world.changes()) return false;
        if (fault.lasts) return false;  // may still hold: over only at kStormEnds
      }
      for (const int drop : world.vandrel->drops) {
        if (drop > world.vandrel->requests) return false;
      }
      return true;
    }

    void on_wait() {
      const Duration now = world.clock.elapsed();
      if (storm && now >= kStormEnds && !world.events.empty()) {
        // Whatever the storm had left for later is called off: the host heals.
        world.events.clear();
        world.faults.clear();
        world.vandrel->drops.clear();
      }
      if (now >= kHorizon) {
        timed_out = true;
        leave();
      }
      if (!storm_over()) return;
      if (!settled_at) {
        if (outcome_reached()) settled_at = now;
        return;
      }
      if (now - *settled_at < kWatchAfterSettling) return;
      // Settled again only once a patch begun meanwhile is over (one applied again by a new
      // process, when the settings hold no time line).
      if (outcome_reached()) leave();
      settled_at.reset();
    }

    [[noreturn]] void leave() {
      if (agent != nullptr) final_patch_unixtime = agent->patch_unixtime;
      throw TrialOver{};
    }

    void go() {
      lay();
      set_up_world();
      // What the agent says on standard error (a state it could not publish) is of no use here.
      const QuietStandardError quiet;
      for (;;) {
        ++processes;
        try {
          const Armed armed(world);
          agent::VandrelAgent process(environment());
          agent = &process;
          process.SvcDoRun();
        } catch (const SimulatedKill&) {
          // The service manager starts the agent again 10 s after it ended.
          world.clock.pass(10s);
        } catch (const TrialOver&) {
          agent = nullptr;
          return;
        } catch (const std::exception& failure) {
          // The process could not start (its log or settings could not be read: a fault of the
          // host's); the service manager starts it again 10 s later.
          if (!world.dead()) start_failures.insert(failure.what());
          world.clock.pass(10s);
        }
        agent = nullptr;
        world.revive();
        if (world.clock.elapsed() >= kHorizon) {
          timed_out = true;
          return;
        }
      }
    }

    void expect(bool ok, const std::string& what) {
      if (!ok) failures += "  FAILED: " + what + "\n";
    }

    // ---- the checks --------------------------------------------------------------------------

    void check(const std::string& name) {
      const FsHookBypass bypass;
      trial.keys_changed_for_ = 0;
      check_as(name);
      if (key_change_happened() && !failures.empty()) {
        // Verified after the operator's change of the keys: any of the offers.
        const std::string before = std::exchange(failures, {});
        bool passed = false;
        for (unsigned changed = 1; changed < (1U << trial.offers_.size()) && !passed; ++changed) {
          trial.keys_changed_for_ = changed;
          check_as(name);
          passed = failures.empty();
          failures.clear();
        }
        if (!passed) failures = before;
      }
      trial.keys_changed_for_ = 0;
    }

    void check_as(const std::string& name) {
      const std::string prefix = name + ": ";
      // An undo the operator asked for after the patch was kept leaves what a rollback does.
      const bool undone_by_operator = undone();
      const Outcome outcome = undone_by_operator ? Outcome::rolled_back : trial.expected_outcome();
      expect(!undone_by_operator || undo_requests > 0, prefix + "undone with no request for it");
      expect(!request_pending(), prefix + "an operator's request is left unanswered");
      expect(!timed_out, prefix + "the agent never settled (in " +
                             std::to_string(std::chrono::duration_cast<std::chrono::minutes>(kHorizon).count()) +
                             " min): " + state_summary());
      expect(!fs::exists(installation.patch_journal()), prefix + "the patch journal is still there");

      const Tree actual = read_tree(server());
      // Without a time line in the settings, a new process applies the patch again (its time is
      // the process's alone), over what an operator did after the first application.
      const bool reapplied = !trial.has_time_line_ && processes > 1 &&
                             (op && (op->when == When::after_swap || op->when == When::after_end));
      const bool loose = (op && op->happened && op->when == When::during) || reapplied;
      // The files a kept patch replaced, held for an undo under the kept patch's journal; none
      // after anything else.
      const local::PatchJournal kept_patch = local::PatchJournalFile(installation.kept_patch_journal()).read();
      expect(kept_patch.problem.empty(), prefix + "the kept patch's journal cannot be read: " + kept_patch.problem);
      if (!loose) {
        expect((kept_patch.phase == local::PatchPhase::kept) == (outcome == Outcome::applied),
               prefix + (outcome == Outcome::applied ? "no kept patch after the patch was kept"
                                                     : "a kept patch after none was kept"));
      }
      std::map<std::string, std::string> held_for_undo;  // kept name → target, below the server
      const fs::path server_resolved = fs::weakly_canonical(server());
      for (const local::PatchFile& file : kept_patch.files) {
        if (file.kept.empty() || !file.replaces.value_or(true)) continue;
        fs::path folder = file.folder;
        for (const std::string& part : file.missing) folder /= part;
        held_for_undo[(folder / file.kept).lexically_relative(server_resolved).string()] =
            (folder / file.leaf).lexically_relative(server_resolved).string();
      }
      // The agent's own names, nowhere (but under a folder an operator moved away), the kept
      // patch's aside.
      for (const auto& [path, entry] : actual) {
        if (is_reserved(base_name(path.c_str())) && !held_for_undo.contains(path) && !moved_away(path) &&
            !(loose && op->kind == OpKind::rename_folder)) {
          expect(false, prefix + "left behind: " + path);
        }
      }
      for (const auto& entry : fs::recursive_directory_iterator(installation.agent_dir())) {
        const std::string relative = entry.path().lexically_relative(installation.agent_dir()).string();
        const bool known = relative == "config.py" || relative == "logs" || relative.starts_with("logs/") ||
                           relative == "status.json" || relative == "failed_patch" || relative == "trusted_keys" ||
                           relative == "trusted_keys/publisher.pub" || relative == "applied_manifest" ||
                           relative == "kept_patch" || relative == "requests" || relative.starts_with("requests/rollback.answer-") ||
                           relative == "health_checks" || relative == "health_checks/" + kCheckName;
        expect(known, prefix + "left behind in the agent's folder: " + relative);
      }
      // The manifest of the patch kept, and none when it came without one or none was kept.
      const PatchPlan& kept = trial.offers_.back();
      const bool manifest_kept = outcome == Outcome::applied && kept.manifest != ManifestKind::none;
      if (!loose || !manifest_kept) {
        expect(fs::exists(installation.applied_manifest()) == manifest_kept,
               prefix + (manifest_kept ? "no applied manifest" : "an applied manifest of no patch kept"));
      }
      if (manifest_kept && fs::exists(installation.applied_manifest())) {
        expect(read_all(installation.applied_manifest()) == kept.manifest_bytes,
               prefix + "the applied manifest is not the patch's");
      }

      // The tree: the old one or the patched one, as the operator's hands left it.
      const PatchPlan& last = trial.offers_.back();
      Tree base = trial.old_;
      const bool op_acted = op && op->happened;
      if (op_acted && (op->when == When::before_swap)) trial.apply_op(base, *op);
      Tree expected_old = base;
      if (trial.script_runs_in(base, last) && !last.delivers_script && outcome != Outcome::never_applied &&
          outcome != Outcome::rejected) {
        expected_old.erase(kScript);
      }
      Tree expected_new = trial.with_patch(base, last);
      if (op_acted && (op->when == When::after_swap || op->when == When::after_end)) {
        trial.apply_op(expected_new, *op);
        if (op->when == When::after_end || !trial.op_on_target(*op)) trial.apply_op(expected_old, *op);
      }
      if (!loose) {
        Tree expected = outcome == Outcome::applied ? expected_new : expected_old;
        Tree compared = actual;
        // Each kept file holds what its target held before the patch (the settings as they were),
        // unless a process without a time line applied the patch again over itself.
        const bool applied_again = !trial.has_time_line_ && processes > 1;
        for (const auto& [kept_name, target] : held_for_undo) {
          const auto found = compared.find(kept_name);
          const auto before = expected_old.find(target);
          if (!op_acted && !applied_again) {
            expect(found != compared.end(), prefix + "the kept file of " + target + " is gone");
            if (found != compared.end() && before != expected_old.end()) {
              expect(found->second.content == before->second.content,
                     prefix + "the kept file of " + target + " is not the file it replaced");
            }
          }
          if (found != compared.end()) compared.erase(found);
        }
        // Kept files an operator moved away with their folder after the patch was kept.
        std::erase_if(compared, [this](const auto& entry) { return moved_away(entry.first); });
        if (trial.planted_script_safe_) {
          // An operator's own script runs at any completion, also one of a patch rolled back
          // before the last: whether it is still there is not the tree's to say.
          expected.erase(kScript);
          compared.erase(kScript);
        }
        const std::string diff = differences(expected, compared);
        expect(diff.empty(), prefix + "the tree is not the " + (outcome == Outcome::applied ? "patched" : "old") +
                                 " one:\n" + diff);
      }

      // The patch time the agent holds, and its memory of the patches it rolled back.
      const std::string expected_time = outcome == Outcome::applied ? last.time : trial.local_time_;
      // Without a time line, a process started after the patch holds no time until it has applied
      // the patch again itself, which a host fault may keep it from doing for a while.
      const bool time_of_its_own = !trial.has_time_line_ && processes > 1 && outcome == Outcome::applied &&
                                   final_patch_unixtime && final_patch_unixtime->empty();
      if (final_patch_unixtime && !time_of_its_own) {
        expect(*final_patch_unixtime == expected_time,
               prefix + "the agent holds patch time '" + *final_patch_unixtime + "', not '" + expected_time + "'");
      }
      for (const PatchPlan& patch : trial.offers_) {
        const bool failed = outcome != Outcome::applied || &patch != &last;
        if (outcome == Outcome::applied && &patch != &last) continue;  // may or may not have been tried
        // Without a time line a later process fetches the applied patch again, and rejects it
        // when the keys changed since: the tree stays patched, the patch remembered.
        const bool rejected_again = !failed && !trial.has_time_line_ && processes > 1 && key_change_happened() &&
                                    !patch.passes(!trial.keys_);
        if (rejected_again && remembers(patch.time)) continue;
        expect(remembers(patch.time) == failed,
               prefix + "patch " + patch.time + (failed ? " is not" : " is") + " remembered as failed: '" +
                   failed_memory() + "'");
        if (failed && remembers(patch.time)) {
          const std::string memory = failed_memory();
          const bool keys = trial.keys_for(patch);
          const bool meets_stuck = trial.stuck_ && std::any_of(patch.records.begin(), patch.records.end(),
                                                               [this](const Record& record) {
                                                                 return record.valid && record.target == trial.stuck_->path;
                                                               });
          if (!patch.passes(keys)) {
            expect(memory.find(patch.rejection(keys)) != std::string::npos,
                   prefix + "the reason is not '" + patch.rejection(keys) + "': '" + memory + "'");
          } else if (meets_stuck || outcome == Outcome::never_applied) {
            expect(memory.find(trial.stuck_->path) != std::string::npos,
                   prefix + "the reason does not name " + trial.stuck_->path + ": '" + memory + "'");
          } else if (patch.start_fails) {
            expect(memory.find("start failed") != std::string::npos,
                   prefix + "the reason is not a failed start: '" + memory + "'");
          } else if (undone_by_operator && &patch == &last) {
            expect(reason_of(patch.time) == kUndoneByOperator, prefix + "the reason is not the operator's: '" + memory + "'");
          } else if (patch.lag >= 0 && !trial.check_passes_on_patch()) {
            expect(memory.find("health check " + kCheckName + " failed") != std::string::npos,
                   prefix + "the reason is not the health check's: '" + memory + "'");
          } else {
            expect(memory.find("did not come up") != std::string::npos,
                   prefix + "the reason is not the server's: '" + memory + "'");
          }
        }
      }

      // The server runs, unless the old files fail it too.
      const SimPrograms& programs = *world.programs;
      const bool should_run = outcome == Outcome::applied || trial.lag_on_old_ >= 0;
      const int files = files_in();
      const int files_lag =
          files < 0 ? trial.lag_on_old_ : trial.offers_.at(static_cast<std::size_t>(files)).lag;
      const bool runs = programs.up_now() && files_lag >= 0;
      if (should_run) expect(runs, prefix + "the server is not running in the end");

      // The one-shot script: run once for each swap, once more after a kill cut its run short;
      // one that no patch delivered only when root alone can write it.
      if (trial.planted_script_ && !trial.planted_script_safe_) {
        expect(programs.script_runs == 0, prefix + "another account's script ran " +
                                              std::to_string(programs.script_runs) + " times");
      }
      if (last.delivers_script) {
        // Once for each swap; twice when a run ended the agent, or its end could not be recorded.
        const int runs_per_swap = programs.script_runs_cut > 0 || !world.fired.empty() ? 2 : 1;
        expect(programs.script_runs <= runs_per_swap * std::max(version_swaps, 1),
               prefix + "the script ran " + std::to_string(programs.script_runs) + " times for " +
                   std::to_string(version_swaps) + " swaps");
      }

      // A patch rejected at its verification is never swapped in, nor its script run (unless it
      // passed one before the keys changed, and a fault of the host undid its swap).
      const bool all_rejected = std::none_of(trial.offers_.begin(), trial.offers_.end(),
                                             [this](const PatchPlan& patch) { return patch.passes(trial.keys_for(patch)); });
      if (all_rejected && !key_change_happened()) {
        expect(version_swaps == 0, prefix + "a rejected patch was swapped in " + std::to_string(version_swaps) + " times");
        if (!trial.planted_script_safe_) {
          expect(programs.script_runs == 0, prefix + "a rejected patch's script ran");
        }
      }

      // Applied at most once, and what it cost bounded by what went wrong.
      const int offers = static_cast<int>(trial.offers_.size());
      // An operator who removes the memory of rolled-back patches lets each be tried once more.
      const bool memory_removed = op && op->happened && op->kind == OpKind::remove_failed_patch;
      const int troubles = static_cast<int>(world.fired.size()) + static_cast<int>(trial.drops_.size()) +
                           static_cast<int>(programs.plan.failing_status.size()) + (trial.stuck_ ? 3 : 0) +
                           undo_requests + lasting_faults() + (memory_removed ? 2 * offers : 0);
      const int reapplications = trial.has_time_line_ ? 0 : processes - 1;
      expect(version_swaps <= offers + troubles + reapplications,
             prefix + "patched " + std::to_string(version_swaps) + " times");
      const int fetches = world.vandrel->fetches_begun;
      expect(fetches <= 2 * offers + 3 * troubles + reapplications,
             prefix + std::to_string(fetches) + " fetches of a patch");
      expect(programs.stops <= processes + 2 * offers + 3 * troubles + reapplications,
             prefix + std::to_string(programs.stops) + " stops of the server");
      const std::vector<Duration>& times = world.vandrel->fetch_times;
      // A storm of fetches shows as many within minutes; each thing that went wrong may cost one.
      const std::size_t most = 6 + static_cast<std::size_t>(troubles);
      for (std::size_t i = 0; i + most < times.size(); ++i) {
        if (times[i + most] - times[i] > 5min) continue;
        expect(false, prefix + std::to_string(most + 1) + " fetches within 5 minutes, from " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(times[i]).count()) + " s");
        break;
      }
      if (!failures.empty()) {
        failures += "  what happened: " + std::to_string(processes) + " processes, " +
                    std::to_string(world.changes()) + " changes, " + std::to_string(fetches) + " fetches, " +
                    std::to_string(programs.stops) + " stops, " + std::to_string(programs.starts) + " starts, " +
                    std::to_string(programs.script_runs) + " script runs, " + std::to_string(version_swaps) +
                    " swaps;";
        for (const std::string& fired : world.fired) failures += " " + fired + ";";
        for (const std::string& failure : start_failures) failures += "\n  a process could not start: " + failure;
        failures += "\n  the server: ";
        const std::size_t from = world.trace.size() > 40 ? world.trace.size() - 40 : 0;
        if (from > 0) failures += "(" + std::to_string(from) + " runs before) ";
        for (std::size_t i = from; i < world.trace.size(); ++i) failures += world.trace[i] + "; ";
        if (op) {
          static const char* const kWhen[] = {"not yet", "before the swap", "after the swap", "after the end",
                                              "during the swap"};
          failures += std::string(" the operator's hand ") + (op->happened ? "acted " : "did nothing ") +
                      kWhen[static_cast<int>(op->when)] + ";";
        }
        failures += "\n  the agent's log:\n" + log_tail();
      }
    }

    std::string state_summary() const {
      const local::PatchJournal journal = local::PatchJournalFile(installation.patch_journal()).read();
      return std::string("journal ") + local::phase_name(journal.phase) + ", files of " +
             (files_in() < 0 ? std::string("the old tree") : trial.offers_.at(static_cast<std::size_t>(files_in())).time) +
             ", failed_patch '" + failed_memory() + "'";
    }

    std::string log_tail() const {
      std::istringstream in(read_all(installation.logs_folder() / "vandrel_agent.log"));
      std::vector<std::string> lines;
      std::string line;
      while (std::getline(in, line)) lines.push_back(line);
      std::string out;
      const std::size_t most = trial.verbose_ ? 100000 : 40;
      const std::size_t from = lines.size() > most ? lines.size() - most : 0;
      if (from > 0) out += "    ... " + std::to_string(from) + " records before\n";
      for (std::size_t i = from; i < lines.size(); ++i) out += "    " + lines[i] + "\n";
      return out;
    }
  };

  std::uint64_t seed_;
  Rng rng_;
  fs::path dir_;
  mode_t umask_;
  bool verbose_;
  std::string report_;

  bool has_time_line_ = true;
  // Whether the host trusts the publisher's key from the start, and what the model takes for the
  // truth of it (an operator who adds or removes the key leaves two truths, which the checks try).
  bool keys_ = false;
  // The offers taken to be verified (for the last time) after that change, a bit each: the
  // vandrel offers them in turn, so any of them may come before or after it.
  mutable unsigned keys_changed_for_ = 0;
  bool keys_for(const PatchPlan& patch) const {
    const auto index = static_cast<unsigned>(&patch - offers_.data());
    return ((keys_changed_for_ >> index) & 1U) != 0 ? !keys_ : keys_;
  }
  std::string local_time_;
  std::string settings_;
  Tree old_;
  std::vector<std::string> files_;
  std::vector<std::string> old_folders_;
  bool planted_script_ = false;
  bool planted_script_safe_ = false;
  bool delivers_settings_ = false;
  std::vector<PatchPlan> offers_;
  ScriptPlan script_plan_ = ScriptPlan::works;
  int lag_on_old_ = 0;
  std::set<int> failing_status_;
  CheckPlan check_plan_ = CheckPlan::none;
  std::vector<int> undo_at_;

  int calm_changes_ = 0;
  int calm_requests_ = 0;
  std::vector<std::pair<int, bool>> kills_;
  std::vector<HostFault> faults_;
  std::optional<Op> op_;
  std::optional<std::pair<int, Duration>> clock_step_;
  std::set<int> drops_;
  std::optional<StuckFile> stuck_;
};

}  // namespace

TrialResult run_trial(std::uint64_t seed, const std::string& scratch, bool verbose) {
  std::string pattern = scratch + "/trial-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder under " + scratch);
  const fs::path dir = pattern;
  TrialResult result;
  try {
    result = Trial(seed, dir, verbose).run();
  } catch (const std::exception& failure) {
    result.passed = false;
    result.report = "trial " + std::to_string(seed) + ": the simulation itself failed: " + failure.what() + "\n";
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result;
}

}  // namespace vandrel::testing::sim
