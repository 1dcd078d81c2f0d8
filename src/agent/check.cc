#include "agent/check.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/render.h"
#include "agent/trusted_keys.h"
#include "agent/vandrel_rules.h"
#include "base/system_error.h"
#include "link/certificates.h"
#include "link/frame.h"
#include "link/payload_decoder.h"
#include "link/port.h"
#include "link/tls_context.h"
#include "local/accounts.h"
#include "local/agent_log.h"
#include "local/failed_patch.h"
#include "local/health_checks.h"
#include "local/patch_transaction.h"
#include "local/file_io.h"
#include "local/patch_journal.h"
#include "local/settings_file.h"

namespace vandrel::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecondsPerDay = std::chrono::seconds(std::chrono::days(1)).count();

std::string level_text(local::LogLevel level) {
  switch (level) {
    case local::LogLevel::debug:
      return "DEBUG";
    case local::LogLevel::info:
      return "INFO";
    case local::LogLevel::warning:
      return "WARNING (no LOG_LEVEL line: failures only)";
    case local::LogLevel::error:
      return "ERROR (failures only)";
  }
  return "unknown";
}

// "in 3 days", "2 days ago", "in less than a day".
std::string distance_text(std::int64_t seconds) {
  // The division drops the started day: 259199 seconds, one short of three days, gives "in 2
  // days", and -90000 gives "1 day ago". Zero has no minus sign and so counts as still to come,
  // "in less than a day".
  const std::int64_t days = (seconds < 0 ? -seconds : seconds) / kSecondsPerDay;
  const std::string amount = days == 0   ? "less than a day"
                             : days == 1 ? "1 day"
                                         : std::to_string(days) + " days";
  return seconds < 0 ? amount + " ago" : "in " + amount;
}

// Patch times of our era are ten digits long (until the year 2286).
constexpr std::size_t kPatchTimeDigits = 10;
// Less room than this under the server folder is worth a warning: the vandrel does not say a
// patch's size before it is fetched, and a patch of a server's binaries or data runs to hundreds
// of MiB.
constexpr std::uint64_t kLeastFreeBytes = std::uint64_t{1} << 30;

// A configured vandrel that discovery asks, with its port converted as discovery converts it.
struct AskedVandrel {
  std::string label;  // "vandrel" or "second vandrel"
  std::string ip;
  std::uint16_t port = 0;
  std::string shown() const { return render_bare_text(ip) + ":" + std::to_string(port); }
};

class Check {
 public:
  Check(const Environment& env, std::ostream& out, std::ostream& err)
      : env_(env), out_(out), err_(err), now_(env.clock()) {}

  bool run(bool online) {
    check_config();
    check_logs_folder();
    const std::vector<AskedVandrel> vandrels = check_settings();
    check_trust_file();
    check_control_program();
    check_server_folder();
    check_model_owner();
    check_patch();
    check_undo();
    check_signing();
    check_health_checks();
    if (online) ask_vandrels(vandrels);
    if (problems_ == 0) {
      out_ << "check: all well" << (warnings_ > 0 ? " (with warnings)" : "") << '\n';
    } else {
      err_ << "check: " << problems_ << (problems_ == 1 ? " problem" : " problems") << " found\n";
    }
    out_.flush();
    err_.flush();
    return problems_ == 0;
  }

 private:
  const local::Installation& installation() const { return env_.installation; }

  void found(std::string_view area, const std::string& text) { out_ << area << ": " << text << '\n'; }
  void problem(std::string_view area, const std::string& text) {
    err_ << "check: " << area << ": " << text << '\n';
    ++problems_;
  }
  void warning(std::string_view area, const std::string& text) {
    err_ << "check: warning: " << area << ": " << text << '\n';
    ++warnings_;
  }

  void check_config() {
    const fs::path config = installation().config_file();
    try {
      found("config", config.string() + ": log level " + level_text(local::read_log_threshold(config)));
    } catch (const std::exception& failure) {
      problem("config", std::string(failure.what()) + "; the agent does not start");
    }
  }

  // The agent opens (or creates) its log file here at its start and never creates the folder.
  void check_logs_folder() {
    const fs::path logs = installation().logs_folder();
    const fs::path log_file = logs / local::AgentLog::kFileName;
    std::error_code error;
    if (!fs::is_directory(logs, error)) {
      problem("logs", logs.string() + ": " +
                          (fs::exists(logs, error) ? "not a folder" : "no such folder") +
                          "; the agent does not start without it");
      return;
    }
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as an
    // existing file. It gets past the regular-file test, which is for targets that exist; access
    // then follows the link, fails for want of the target, and the log is reported as one that
    // cannot be written.
    const bool file_exists = fs::exists(fs::symlink_status(log_file, error));
    // The agent takes nothing but a regular file for its log (a FIFO would hold it, a folder
    // fails it), whatever the rights on it say.
    const fs::file_status log_status = fs::status(log_file, error);
    if (file_exists && fs::exists(log_status) && !fs::is_regular_file(log_status)) {
      problem("logs", log_file.string() + ": not a regular file; the agent does not start");
      return;
    }
    const fs::path& target = file_exists ? log_file : logs;
    // An existing log needs only write permission on itself; a new one needs write and search
    // permission on the folder that will hold it. access answers for the real user of this
    // process, so the result speaks for the agent only when the check runs as the same user.
    if (::access(target.c_str(), file_exists ? W_OK : W_OK | X_OK) != 0) {
      problem("logs", base::errno_text("cannot write", target) + "; the agent does not start");
      return;
    }
    found("logs", logs.string() + ": writable");
  }

  // Reads the settings twice, first for the patch time and then for the addresses, because the
  // failures differ in weight: the first keeps the agent from starting, the second stops
  // discovery. Either one returns an empty list, so the online step then has nobody to ask.
  std::vector<AskedVandrel> check_settings() {
    const fs::path settings = installation().settings_file();
    found("settings", "file " + settings.string());
    std::vector<AskedVandrel> vandrels;
    try {
      const std::string patch_unixtime = local::read_patch_unixtime(settings);
      if (patch_unixtime.empty()) {
        found("settings", "patch time none");
        warning("settings", "no PATCH_UNIXTIME line: every patch a vandrel offers counts as newer");
      } else {
        found("settings", "patch time " + render_bare_text(patch_unixtime));
        // A text comparison orders numbers rightly only at equal length: 999999999 stands above
        // 1700000000 because '9' is greater than '1', though it is the smaller number. Text with
        // another character, such as a sign or a space, is caught first, so the length test sees
        // digits only.
        if (patch_unixtime.find_first_not_of("0123456789") != std::string::npos) {
          warning("settings", "patch time " + render(link::Value(patch_unixtime)) +
                                  " is not a whole number; it is compared with the vandrel's as text");
        } else if (patch_unixtime.size() != kPatchTimeDigits) {
          warning("settings", "patch time " + render(link::Value(patch_unixtime)) + " is not ten digits long: "
                              "patch times are compared as text, character by character, not as numbers, so a "
                              "ten-digit patch time from a vandrel may count as older and never be applied");
        }
      }
    } catch (const std::exception& failure) {
      problem("settings", std::string(failure.what()) + "; the agent does not start");
      return vandrels;
    }

    local::VandrelAddresses addresses;
    try {
      addresses = local::read_vandrel_addresses(settings);
    } catch (const std::exception& failure) {
      problem("settings", std::string(failure.what()) + "; discovery fails in every pass");
      return vandrels;
    }
    const std::array<ConfiguredVandrel, 2> entries = configured_vandrels(addresses);
    // Kept apart from the returned list: a configured vandrel whose port does not convert is left
    // out of the list but still sets this flag, so its port is reported and not a lack of vandrels
    // as well.
    bool any_to_ask = false;
    for (const ConfiguredVandrel& entry : entries) {
      if (!to_be_asked(entry)) {
        found("settings", std::string(entry.label) + " none");
        continue;
      }
      any_to_ask = true;
      try {
        vandrels.push_back({entry.label, entry.ip, link::convert_port(link::Value(entry.port))});
        found("settings", std::string(entry.label) + " " + vandrels.back().shown());
      } catch (const std::exception& failure) {
        // The entry refers into the array, so its address tells its place. connect_vandrel
        // converts the first port before it asks that vandrel and leaves its loop on a failure, so
        // a bad first port keeps the second vandrel from being asked; a bad second port matters
        // only when the first has named no main vandrel.
        const bool first = &entry == &entries[0];
        problem("settings", std::string(entry.label) + " " + render_bare_text(entry.ip) + ": " +
                                failure.what() +
                                (first ? "; discovery stops there in every pass" : ""));
      }
    }
    if (!any_to_ask) {
      problem("settings", "no vandrel to ask: VANDREL_IP and SECOND_VANDREL_IP are missing or empty");
    }
    return vandrels;
  }

  // Every delivered file goes under the server folder, and a patch is staged there whole, beside
  // the files it replaces, before its swap: it needs room for all of its files at once.
  void check_server_folder() {
    const fs::path server = installation().server_dir();
    struct statvfs room {};
    if (::statvfs(server.c_str(), &room) != 0) {
      warning("server", base::errno_text("cannot examine", server) + "; no file can be delivered");
      return;
    }
    if ((room.f_flag & ST_RDONLY) != 0) {
      warning("server", server.string() + ": on a read-only file system; no file can be delivered");
      return;
    }
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize; the cast keeps the
    // product in 64 bits. With 200000 blocks of 4096 bytes it is 819200000, which is below 1 GiB
    // and shown as 781 MiB; exactly 1 GiB passes.
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    if (free_bytes < kLeastFreeBytes) {
      warning("server", server.string() + ": " + std::to_string(free_bytes / (std::uint64_t{1024} * 1024)) +
                            " MiB free, less than 1 GiB; a patch is staged beside the files it replaces and needs room "
                            "for all of its files at once");
      return;
    }
    found("server", server.string() + ": writable, 1 GiB free or more");
  }

  // Model files are given to this account and group; without them each is placed and then counted
  // as a failed record.
  void check_model_owner() {
    try {
      // Only whether the lookup throws matters here; the owner it finds is dropped. A failure
      // stays a warning because write_file_record still places the file when its own lookup fails,
      // and only then reports the failure.
      local::look_up_owner(env_.model_owner);
      found("models", "given to " + env_.model_owner);
    } catch (const std::exception& failure) {
      warning("models", std::string(failure.what()) + ": every model file would be placed and then counted as failed");
    }
  }

  // The model sync's restart and every patch run it; the agent itself starts without it.
  void check_control_program() {
    const fs::path program = installation().control_program();
    std::error_code error;
    // The status follows links. The file type is asked before access because X_OK on a folder
    // means the right to search it, so a folder would otherwise pass as executable.
    const fs::file_status status = fs::status(program, error);
    if (!fs::exists(status)) {
      warning("control", program.string() + ": no such file; the restart after the model sync and every patch "
                                             "would fail");
    } else if (!fs::is_regular_file(status) || ::access(program.c_str(), X_OK) != 0) {
      warning("control", program.string() + ": not an executable file; the restart after the model sync and every "
                                             "patch would fail");
    } else {
      found("control", program.string() + ": executable");
    }
  }

  void check_trust_file() {
    const fs::path trust = installation().trust_file();
    // Anything but a plain file (a FIFO, say) would hold up both the check and the agent.
    std::error_code error;
    if (fs::exists(trust, error) && !fs::is_regular_file(trust, error)) {
      problem("trust", trust.string() + ": not a regular file");
      return;
    }
    std::vector<link::CertificateInfo> certificates;
    try {
      // As every connection loads it.
      link::make_client_context(trust);
      // The context made above is dropped at once, since only its failure is of interest; the
      // certificates are read apart from it for their names and dates.
      certificates = link::read_certificates(trust);
    } catch (const std::exception& failure) {
      problem("trust", std::string(failure.what()) + "; no vandrel can be verified");
      return;
    }
    found("trust", "file " + trust.string() + ": " + std::to_string(certificates.size()) +
                       (certificates.size() == 1 ? " certificate" : " certificates"));
    for (const link::CertificateInfo& certificate : certificates) check_certificate(certificate);
  }

  // Prints the names and the expiry in any case, then gives at most one verdict: expired, not yet
  // valid or expiring soon, in that order. With 864000 seconds left the text is "in 10 days"; with
  // -172800 it is "2 days ago" and a problem. Exactly zero left is not yet expired, and a start at
  // this very moment counts as valid.
  void check_certificate(const link::CertificateInfo& certificate) {
    const std::string subject = certificate.subject.empty() ? "(no subject)" : certificate.subject;
    std::string names;
    for (const std::string& name : certificate.names) names += (names.empty() ? "" : ", ") + name;
    const std::int64_t left = link::seconds_until(certificate.not_after, now_);
    const std::string expiry = link::utc_text(certificate.not_after) + " (" + distance_text(left) + ")";
    found("trust", subject + ": names " + (names.empty() ? "none" : names) + "; " +
                       (left < 0 ? "expired " : "expires ") + expiry);
    const std::int64_t until_valid = link::seconds_until(certificate.not_before, now_);
    if (left < 0) {
      problem("trust", subject + ": expired " + expiry);
    } else if (until_valid > 0) {
      problem("trust", subject + ": not valid before " + link::utc_text(certificate.not_before) +
                           " (" + distance_text(until_valid) + ")");
    } else if (expires_soon(left)) {
      warning("trust", subject + ": expires " + expiry);
    }
  }

  // What the agent's journal and its memory of a rolled-back patch say. A patch under way is
  // finished by the running agent, or by the next one to start; a remembered patch is not fetched
  // again until an operator lets it be.
  void check_patch() {
    const local::PatchJournal journal = local::PatchJournalFile(installation().patch_journal()).read();
    if (!journal.problem.empty()) {
      warning("patch", journal.problem + "; the agent reports it and takes it for no patch under way");
    } else if (journal.phase == local::PatchPhase::idle) {
      found("patch", "none under way");
    } else {
      const std::string time = journal.patch_time.empty() ? std::string("(time not recorded)")
                                                          : render_bare_text(journal.patch_time);
      found("patch", "patch " + time + " under way: " + local::phase_name(journal.phase) +
                         (journal.phase == local::PatchPhase::staging
                              ? " (the server has not been stopped for it)"
                              : "; the agent finishes it before anything else"));
    }
    const local::FailedPatchFile failed_file(installation().failed_patch_memory());
    const local::FailedPatches memory = failed_file.read();
    if (!memory.problem.empty()) {
      problem("patch", memory.problem + "; the agent applies no patch until it can be read (mend or remove it)");
    }
    for (const local::FailedPatch& failed : memory.patches) {
      constexpr std::string_view kRejected = "rejected: ";
      const bool rejected = failed.reason.starts_with(kRejected);
      const std::string reason = rejected ? failed.reason.substr(kRejected.size()) : failed.reason;
      warning("patch", "patch " + render_bare_text(failed.patch_time) + (rejected ? " was rejected (" : " was rolled back (") +
                           render_bare_text(reason) + ") and is not fetched again; remove it from " +
                           failed_file.path().string() + " (or the file) to have it tried again");
    }
  }

  // The last kept patch, whose replaced files are held for vandrel_agent --rollback.
  void check_undo() {
    local::PatchJournalFile journal(installation().patch_journal());
    local::PatchJournalFile kept_file(installation().kept_patch_journal());
    const local::PatchTransaction patch(installation().server_dir(), installation().settings_file(), journal, kept_file,
                                        local::PatchTransaction::Access::read_only);
    const local::PatchJournal& kept = patch.kept_patch();
    if (!kept.problem.empty()) {
      warning("undo", kept_file.path().string() + ": " + kept.problem + "; no undo is on offer");
      return;
    }
    if (kept.phase != local::PatchPhase::kept) {
      found("undo", "none on offer: no kept patch holds its replaced files");
      return;
    }
    local::PatchTransaction::KeptFiles files;
    try {
      files = patch.examine_kept();
    } catch (const local::HostFault& fault) {
      warning("undo", std::string("the kept files cannot be examined: ") + fault.what());
      return;
    }
    const std::string time = render_bare_text(kept.patch_time);
    if (files.missing_count != 0) {
      std::string missing;
      for (const std::string& line : files.missing) missing += (missing.empty() ? "" : "; ") + render_bare_text(line);
      warning("undo", "patch " + time + " is kept, but " + std::to_string(files.missing_count) +
                          " of its kept files are not there (" + missing + "): vandrel_agent --rollback refuses");
      return;
    }
    found("undo", "on offer: vandrel_agent --rollback undoes patch " + time + " and brings patch time " +
                      (kept.previous_patch_time.empty() ? std::string("(none)") : render_bare_text(kept.previous_patch_time)) +
                      " back; its kept files hold " + std::to_string(files.bytes) + " bytes until the next patch");
  }

  // The operator's health checks, which decide with the server's status whether a patch stays.
  void check_health_checks() {
    const std::filesystem::path folder = installation().health_checks_folder();
    const local::HealthChecks checks = local::find_health_checks(folder);
    if (!checks.folder_present) {
      found("health checks", "none (no " + folder.string() + "): a patch stays when the server's status says RUNNING");
      return;
    }
    if (!checks.problem.empty()) {
      problem("health checks", render_bare_text(checks.problem) +
                                   "; no check runs, and every verification round fails until it is mended");
      return;
    }
    for (const local::PassedOver& passed : checks.passed_over) {
      warning("health checks", "passes over " + render_bare_text(passed.name) + ": " + render_bare_text(passed.why));
    }
    if (checks.checks.empty()) {
      found("health checks", "none in " + folder.string() + ": a patch stays when the server's status says RUNNING");
      return;
    }
    for (const local::HealthCheck& check : checks.checks) {
      if (check.refusal.empty()) {
        found("health checks", "runs " + check.name + " (at most " + std::to_string(local::kHealthCheckLimit.count()) + " s)");
      } else {
        problem("health checks", check.name + " is " + check.refusal + "; every verification round fails on it");
      }
    }
  }

  // The publishers' keys: once one "*.pub" is there, only signed patches are applied.
  void check_signing() {
    const std::filesystem::path folder = installation().trusted_keys_folder();
    TrustedKeys keys;
    try {
      keys = read_trusted_keys(folder);
    } catch (const local::HostFault& fault) {
      problem("signing", std::string(fault.what()) + "; no patch is applied until the keys can be read");
      return;
    }
    if (!keys.required()) {
      found("signing", "off: no \"*.pub\" in " + folder.string() +
                           "; patches are applied unsigned (a manifest that comes with one is still checked)");
      return;
    }
    if (!keys.folder_problem.empty()) {
      problem("signing", render_bare_text(keys.folder_problem) + "; every patch is rejected until it is mended");
      return;
    }
    std::size_t usable = 0;
    for (const TrustedKeyFile& file : keys.files) {
      if (file.key) {
        ++usable;
        found("signing", render_bare_text(file.name) + ": Ed25519 key " + file.key->id());
      } else {
        problem("signing", render_bare_text(file.name) + ": not a usable key (" + render_bare_text(file.problem) +
                               "); it still counts, so every patch must be signed");
      }
    }
    if (usable == 0) {
      problem("signing", "on, but no key is usable: every patch is rejected");
    } else {
      found("signing", "on: only patches signed by one of the " + std::to_string(usable) + " keys above are applied");
    }
  }

  // What one exchange came to: a main record with a usable address, a reply that names nobody, or
  // a record that a sync run could not connect with. For the last, ask has already reported the
  // problem.
  enum class Answer { main_record, none, unusable };

  // Unlike connect_vandrel, which stops at the first vandrel that names a main one, this asks
  // every vandrel in the list, and an exception from one is reported without sparing the next.
  void ask_vandrels(const std::vector<AskedVandrel>& vandrels) {
    found("online", "expected server name " + env_.server_name);
    bool all_answered = true;
    bool any_named = false;
    for (const AskedVandrel& vandrel : vandrels) {
      const std::string who = vandrel.label + " " + vandrel.shown();
      try {
        const Answer answer = ask(vandrel, who);
        any_named = any_named || answer == Answer::main_record;
        all_answered = all_answered && answer != Answer::unusable;
      } catch (const std::exception& failure) {
        all_answered = false;
        // A hostname mismatch names the expected name in the failure text itself.
        problem("online", who + ": " + failure.what());
      }
    }
    // Speaks only when each vandrel gave a usable answer and none named a main one. With one
    // vandrel unreachable and the other naming none, the unreachable one is already reported and
    // this stays silent; an empty list was reported by check_settings.
    if (!vandrels.empty() && all_answered && !any_named) {
      problem("online", "no vandrel names a main vandrel: the agent finds none and does not sync");
    }
  }

  // One exchange, as discovery makes it, on a connection of its own.
  Answer ask(const AskedVandrel& vandrel, const std::string& who) {
    std::optional<link::ReceivedFrame> reply;
    {
      const std::unique_ptr<link::Link> connection = env_.connector->open(vandrel.ip, link::make_integer(vandrel.port), {});
      link::send_msg(*connection, "get_main_vandrel", "");
      reply = link::recv_msg(*connection);
    }
    if (!reply) throw std::runtime_error("closed the connection without a reply");
    // A frame without a payload was cut short. Like an empty payload it means no main vandrel, as
    // in connect_vandrel, so the vandrel still counts as having answered.
    if (!reply->payload) {
      found("online", who + ": names no main vandrel (its reply was cut short)");
      return Answer::none;
    }
    if (reply->payload->empty()) {
      found("online", who + ": names no main vandrel");
      return Answer::none;
    }
    const link::Value record = link::decode_payload(*reply->payload);
    found("online", who + ": main vandrel " + render(record));
    // What a sync run needs of the record to connect.
    const std::optional<MainAddress> address = find_main_address(record);
    if (!address) {
      problem("online", who + ": the main record lacks an IP text or a PORT; every sync run would fail");
      return Answer::unusable;
    }
    try {
      link::convert_port(*address->port);
    } catch (const std::exception& failure) {
      problem("online", who + ": in the main record, " + failure.what() + "; every sync run would fail");
      return Answer::unusable;
    }
    return Answer::main_record;
  }

  const Environment& env_;
  std::ostream& out_;
  std::ostream& err_;
  // Read once, so that the certificates of a run are judged against the same moment.
  const std::chrono::system_clock::time_point now_;
  int problems_ = 0;
  int warnings_ = 0;
};

}  // namespace

bool check_installation(const Environment& env, bool online, std::ostream& out, std::ostream& err) {
  return Check(env, out, err).run(online);
}

}  // namespace vandrel::agent
