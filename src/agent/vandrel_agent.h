// The agent object: all of the agent's state and the operations that keep the Tarvex server in
// step with its main vandrel.
//
// Exactly one exists per process. Construction sets the fields in declaration order and throws
// when the agent log or the server settings file cannot be read (std::logic_error, before
// anything, when the environment lacks its connector or program runner); once they are read, it
// removes the new files that a kill left of state writes (see ReplacementFile) in the agent
// directory and the metrics folder. Afterwards SvcDoRun runs
// service passes on the calling thread for as long as `run` is true, which in practice is for
// ever. Everything the agent touches outside itself comes through the Environment it is given.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/environment.h"
#include "agent/file_record.h"
#include "agent/patch_verification.h"
#include "agent/state_publisher.h"
#include "agent/state_report.h"
#include "link/connector.h"
#include "link/decoded_value.h"
#include "link/frame.h"
#include "local/accounts.h"
#include "local/agent_log.h"
#include "local/descriptor_limit.h"
#include "local/failed_patch.h"
#include "local/file_placer.h"
#include "local/health_checks.h"
#include "local/operator_requests.h"
#include "local/manifest_files.h"
#include "local/patch_journal.h"
#include "local/patch_transaction.h"
#include "local/placement_batch.h"
#include "local/server_control.h"
#include "local/settings_file.h"

namespace vandrel::agent {

struct ConfiguredVandrel;

// The operation and field names are the system's own vocabulary, shared with its operators' logs
// and documents, and so kept as they are.
// NOLINTBEGIN(readability-identifier-naming)
class VandrelAgent {
 private:
  Environment env_;  // first: every field below is set from it

 public:
  explicit VandrelAgent(Environment env);
  VandrelAgent(const VandrelAgent&) = delete;
  VandrelAgent& operator=(const VandrelAgent&) = delete;

  bool run;
  std::string BASE_DIR;    // the agent directory: config.py and logs/
  std::string TARVEX_DIR;  // the server directory, sibling of BASE_DIR
  link::Value main_vandrel;  // the empty text, or the main record found by discovery
  bool first_run;            // the model sync and the restart after it are still owed
  local::AgentLog logger;
  std::string patch_unixtime;  // the local patch time, compared as text
  // The agent stopped the server for a patch that has not completed yet (or resumes one that may
  // have left it stopped); a poll that finds no newer patch then starts it again.
  bool stopped_for_patch = false;

  // What a file record is received for: a model set (placed at once, given to www-data) or a patch
  // (staged, see the patch's life below).
  enum class FileUse { model, patch };

  local::AgentLog _getLogger();
  std::string get_unixtime();
  local::VandrelAddresses read_vandrel_addresses();
  void write_patch_unixtime(std::string_view new_patch_unixtime);

  void SvcDoRun();
  // One service pass: discovery, then a sync run while a main record is held, then its wait (see
  // wait_after_pass).
  void service_pass();
  void connect_vandrel();
  void thread_sync_file();
  // The parts of a sync run: the first run's model sets and restart; the answer to a poll that
  // got `vandrel_time` (true when a patch's fetch begins; otherwise it waits its second); and what
  // a run that failed leaves in order before it returns.
  void do_first_run(link::Link& connection);
  bool answer_poll(const std::string& vandrel_time);
  void clean_up_after_run(const std::string& failure);
  // An operator's request to undo the last kept patch (vandrel_agent --rollback), taken at each
  // poll and each service pass: refused while a patch is under way or when none is kept (the
  // refusal is its answer), otherwise the kept patch is rolled back as one that failed, and the
  // answer follows from that rollback's end.
  void take_operator_request();
  // Runs the server's control program with `action` and returns its output (UTF-8 text).
  std::string call_tarvex_service(std::string_view action);
  void restart_after_sync();
  // Ends the first run once its model sets are placed: the restart that loads them, unless a patch
  // still to be finished holds it back (first_run then stays true until it is done).
  void end_first_run();
  void stop_for_patch();
  // After a patch that will not complete: starts the server unless it already runs; a patch whose
  // files are in place but whose start was owed is started and watched instead.
  void start_unless_running();

  // The life of a patch (patch_lifecycle.cc). A poll that finds `vandrel_time` newer begins one
  // (true), unless that time was rolled back before or the attempts of this host wait out their
  // backoff; its files are staged as they come; its end ("put_file_done", `payload`) seals it and
  // applies it: stop, swap, complete (the one-shot script, the start), verify, keep or roll back.
  bool begin_patch(const std::string& vandrel_time);
  void end_patch(const std::optional<std::string>& payload);
  // A run that fails while a patch is being staged gives the staging up.
  void give_up_staging();
  // Finishes what a patch was doing when its run failed or the process before this one was killed
  // (see the journal), from the step it had come to. Each service pass calls it first for as long
  // as a patch is unfinished; after a try that failed, the next waits (30 s, doubling, spread).
  void resume_patch();
  bool patch_unfinished() const {
    return patch_.phase() != local::PatchPhase::idle && patch_.phase() != local::PatchPhase::applying;
  }
  local::PatchPhase patch_phase() const { return patch_.phase(); }
  // Receives both model sets on `connection` and places their files, given to www-data.
  void syncModels(link::Link& connection);
  // Runs and removes the one-shot script. A script that the patch under way did not deliver
  // (`delivered` false) runs only when the agent's own account owns it and no other can write it;
  // otherwise it is left where it is and an error record says why. `before_run` and `after_run`,
  // when given, are called as its run starts and once it has ended, before its removal.
  void run_agent_temp_file(bool delivered = true, const std::function<void()>& before_run = {},
                           const std::function<void()>& after_run = {});
  // Removes the one-shot script, when it is there.
  void remove_agent_temp_file();
  // Writes the file of one file record as its payload arrives and adds it to the model batch,
  // which puts it under TARVEX_DIR with the rest of its batch; with `set_owner` it goes to
  // www-data. Reads the payload to its end when it succeeds; when it throws, the rest of the
  // payload is the caller's to skip.
  void write_file_record(link::PayloadReader& payload, bool set_owner);
  // Places the model files held in the batch (see local::PlacementBatch); at the end of a set the
  // renames are made durable as well. A file whose owner change failed counts as a failed record.
  void place_model_batch(bool end_of_set);
  // The same for a file of the patch being staged: its content is staged, not placed.
  void stage_file_record(link::PayloadReader& payload);
  // Receives the file record that `reply` announces on `connection` and places or stages its
  // file. A record that fails is counted, what is left of it is read and dropped, and its failure
  // text is returned; nullopt when the file was taken. A fault of the host (the file could not be
  // written) and a failure of the connection are no fault of the record and are passed on: they
  // end the sync run.
  std::optional<std::string> receive_file_record(link::ByteStream& connection, const link::FrameHeader& reply,
                                                 FileUse use);

  const Environment& environment() const { return env_; }
  // What the agent reports of itself (status.json, metrics, the service manager's status line).
  const AgentState& state() const { return state_; }

  // An error record, counted and kept as the last error of the state.
  void report_error(std::string_view message);
  // Tells the service manager the agent is alive, and offers the state for publication (at most
  // once a second).
  void keep_alive();
  // Sleeps, telling the service manager the agent is alive before and after; the state is
  // published first, written anew when it would fall due during the sleep (so that its time of
  // writing is never older than the longest sleep, 36 s, or 30 s).
  void pause(std::chrono::milliseconds duration);
  // Brings the state up to date with the agent's fields and publishes it (see StatePublisher);
  // with `rewrite`, the files are written whatever changed.
  void publish_state(bool rewrite = false);

 private:
  // The server's control program, run within the environment's time limit; the service manager
  // hears from the agent while it runs.
  local::ControlProgram control_;

  // The patch under way and its journal, kept in BASE_DIR for a process started after a kill.
  local::PatchJournalFile journal_file_;
  // The journal of the last patch kept, whose replaced files are held for an undo.
  local::PatchJournalFile kept_file_;
  local::PatchTransaction patch_;
  // The patches that were rolled back, not to be tried again (remembered in BASE_DIR), as last
  // read; while the file cannot be read, no patch is begun.
  local::FailedPatchFile failed_file_;
  local::FailedPatches memory_;
  std::string memory_problem_said_;
  // The attempts of this host at a patch that ended before their swap, in a row: from the second,
  // the next waits, whatever patch time it is for, but for a time greater than any tried since
  // (a patch that mends the last one is tried at once; a vandrel that offers several in turn gets
  // no more tries for it).
  struct Attempts {
    int failures = 0;
    std::string greatest_tried;
    std::optional<SteadyTime> next;
    // The target that refused its file at the last attempt: the same one twice in a row will not
    // take it, and fails the patch for good.
    std::string refusal;
  };
  Attempts attempts_;
  void note_failed_attempt();
  // The waits of attempts and resumptions, with the random spread of the environment.
  std::chrono::milliseconds backoff(int failures) const;
  // When the server was first told to stop for the patch under way.
  std::optional<SteadyTime> stop_began_;
  // After a resumption that failed, the next is not tried before this.
  std::optional<SteadyTime> resume_not_before_;
  // Why the journal found at the start could not be read; said once, at the first pass.
  std::string journal_problem_;
  int resume_failures_ = 0;
  // Both model sets of this process's first run are placed; only the restart after them is owed.
  bool models_placed_ = false;
  // The process before (an earlier version) was ended while applying a patch: the first run's
  // restart is left out, so that the server is not started on a half-applied tree; a poll decides
  // instead.
  bool earlier_version_patch_ = false;
  // The manifest of a patch given up could not be removed yet (see drop_pending_manifest).
  bool pending_manifest_left_ = false;
  // Whether the files of the patch being staged are hashed as they arrive: from the start on a host
  // that trusts keys, from its manifest on for a patch that brings one. A file staged unhashed is
  // hashed at the patch's end, when its manifest asks for it.
  bool hashing_ = false;

  // The steps of a patch's life from its seal (patch_lifecycle.cc), each written once for the
  // first try and for a resumption from that step. A first try ends its run on a script that
  // cannot be removed, a resumption says so and starts the server all the same; a first try
  // knows the server is stopped, a resumption asks it first.
  enum class Try { first, resumed };
  void apply_patch(Try attempt);
  bool swap_patch_in();
  // `server_stopped_here`: this process has just stopped the server for the patch.
  void complete_patch(Try attempt, bool server_stopped_here);
  void run_patch_script(Try attempt);
  void verify_patch(bool start_owed);
  // A target refused its file: true when it did so at the attempt before too (the patch has failed
  // for good); otherwise the refusal is noted and the attempt counts as failed.
  bool refused_again(const std::string& target);
  // After a resumption that failed on a tree whole in one state or the other (the patch's, or the
  // old one put back), the server is started while the resumption waits: it is never held down
  // for a record that cannot be written.
  void start_while_resumption_waits();
  // Whether the server comes up within the window that began at `started_at`: a status that says
  // RUNNING and every health check passing in the same round (every kVerificationStep).
  bool server_comes_up(SteadyTime started_at);
  // One round of the health checks, on the patch time the settings now hold: true when every one
  // passed (or there is none); the first that fails ends it.
  bool health_checks_pass();
  // Why the window ended without a passing round: the check that failed last in it, else the
  // server's not coming up.
  std::string not_up_reason() const;
  // The check that failed last in the window under way.
  std::optional<local::HealthCheckResult> window_failure_;
  // The state's view of the undo on offer.
  void show_undo();
  // Answers the operator's request that the rollback under way was made for, when it was; false
  // when the answer could not be written (the rollback's end is done again later).
  bool answer_operator(bool back_and_running, const std::string& text);
  // The patch time whose rollback the counters have counted, while its end is not over.
  std::string counted_rollback_;
  local::OperatorRequests requests_{env_.installation.requests_folder()};
  // Why the requests folder cannot be used, said once.
  std::string requests_problem_;
  // Why the last answer to a refused request could not be written, said once.
  std::string answer_problem_;
  // A request is taken and not let go yet (a process before this one may have taken it).
  bool request_taken_ = false;
  // The kept patch's files, as show_undo() last found them.
  local::PatchTransaction::KeptFiles kept_files_;
  void keep_patch();
  void remove_ran_script();
  void roll_back_patch(local::RollbackKind kind, const std::string& reason);
  void finish_rollback(Try attempt);
  // Stops the server for a patch taken up again, unless it is stopped already.
  void ensure_stopped();
  // Whether the server's status says it runs; nullopt (said in an error record) when it cannot be
  // had.
  std::optional<bool> server_running();
  void restart_old_files(bool start_owed, const std::vector<std::string>& problems = {});
  // Gives up a patch before anything of it was swapped in: its staged files go, and the attempt
  // counts as failed.
  void discard_attempt();
  // Remembers `patch_time` as rolled back; false when the memory could not be written (the journal
  // keeps it until it can).
  bool remember_failed(const std::string& patch_time, const std::string& reason);
  void show_patch_phase();
  // Clears what a journal write that failed may have left in the agent's folder.
  void clear_journal_leftovers();
  // What a patch that is over held, given back.
  void release_patch_memory();
  void show_memory();

  // The patch being staged: each target's content as it arrived, by the target's path as the
  // journal names it, and the manifest that came with it (the later of two).
  std::map<std::string, StagedContent> staged_contents_;
  std::optional<DeliveredManifest> manifest_;
  // A file this large is hashed on a thread of its own while it is received.
  static constexpr std::uint64_t kHashAsideFrom = std::uint64_t{4} << 20;
  // The content of a staged file, read back.
  StagedContent hash_staged(const local::PatchFile& file);
  // The manifest of the patch under way from its verification on, and of the last patch kept.
  local::ManifestFiles manifest_files_{env_.installation.pending_manifest(), env_.installation.applied_manifest()};
  // Takes the manifest's record in: held in memory, never placed in the tree.
  void receive_manifest(link::PayloadReader& payload);
  // Checks the staged patch against its manifest and the trusted keys (read afresh): nullopt when
  // it may be applied.
  std::optional<Rejection> verify_staged_patch(const std::string& new_patch_time);
  // A patch that did not pass: its staged files go, nothing was stopped, and its time is
  // remembered as a rolled-back patch's is.
  void reject_patch(const Rejection& rejection);
  // Removes the manifest of a patch given up or rolled back; a failure is said once, and the polls
  // try again while no patch is under way.
  void drop_pending_manifest();
  // The state's view of the trusted keys.
  void show_trusted_keys(const TrustedKeys& keys);

  // Puts every delivered file under TARVEX_DIR.
  local::FilePlacer placer_;
  // Model files are made durable a batch at a time: one syncfs per file system for a batch whose
  // files and folders hold kModelBatchDescriptors open, or of kModelBatchBytes of content, and at
  // the end of each set. Two batches (one filling, one syncing) and the placer's open folders
  // (at most 256 + 64) stay well under the 1024 descriptors a service gets by default. For the
  // model sync, which starts no program, the limit is raised to kModelSyncDescriptorLimit where
  // the hard limit allows, and the batches hold kLargeModelBatchDescriptors (about 2,400 open in
  // all): a sync costs a disk several milliseconds whatever the batch, and four times fewer of them
  // made a model sync on ext4 some 15% faster in the benchmark.
  static constexpr std::size_t kModelBatchDescriptors = 256;
  static constexpr std::size_t kLargeModelBatchDescriptors = 1024;
  static constexpr std::size_t kModelSyncDescriptorLimit = 4096;
  static constexpr std::uint64_t kModelBatchBytes = std::uint64_t{64} * 1024 * 1024;
  local::PlacementBatch model_batch_{kModelBatchDescriptors, kModelBatchBytes};
  // The raised limit of descriptors while a model sync holds its batches; put back before any
  // program is started.
  std::optional<local::RaisedDescriptorLimit> raised_descriptors_;
  // The one buffer that file content passes through on its way from the link to the disk.
  static constexpr std::size_t kReceiveBufferSize = std::size_t{256} * 1024;
  std::unique_ptr<char[]> receive_buffer_;
  // The owner of model files, looked up at the first model file of each model sync; a failed
  // look-up is kept and fails each model file of that sync after the file is placed.
  std::optional<std::variant<local::Owner, std::exception_ptr>> www_data_;

  // Opens a link to a vandrel, for discovery or a sync run.
  std::unique_ptr<link::Link> open_link(std::string_view host, const link::Value& port);
  // Asks one configured vandrel for the main vandrel on a connection of its own, closed on return:
  // its record, or nullopt when it names none. Throws when it cannot be asked or its answer
  // cannot be read.
  std::optional<link::Value> ask_for_main_vandrel(const ConfiguredVandrel& vandrel);
  // The wait after a pass: one second after a pass whose sync run opened its link to the main
  // vandrel and after the first kSteadyRetries passes in a row that did not; then twice as long
  // after each further one, up to kLongestRetryWait, each spread by a fifth either way at random so
  // that the hosts of a fleet do not come back in step after an outage of their vandrel.
  // Discovery's links do not count: a vandrel that answers discovery with a main vandrel that is
  // down would otherwise bring a handshake and an error record every second for as long as that
  // lasts.
  std::chrono::milliseconds wait_after_pass();
  static constexpr int kSteadyRetries = 3;
  static constexpr std::chrono::seconds kLongestRetryWait{30};
  static constexpr double kRetrySpread = 0.2;
  bool main_linked_this_pass_ = false;
  int passes_without_main_link_ = 0;

  AgentState state_;
  StatePublisher publisher_;
  // The main record the state's description of it was made from: the state is offered to the
  // publisher before every pause, and the record changes only at discovery and after a failure.
  std::optional<link::Value> described_main_vandrel_;
  TimePoint last_keep_alive_{};
  // Takes the expiry dates a handshake found into the state, and warns of one that is near.
  void note_certificates(const link::Link& connection);
  std::optional<TimePoint> last_expiry_warning_;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace vandrel::agent
