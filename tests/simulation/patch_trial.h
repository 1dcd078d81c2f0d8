// One trial of the patch lifecycle simulation, drawn whole from a seed: a server tree, one patch
// or several that the vandrel offers in turn, a server that comes up on them or not, a one-shot
// script, and a storm of host faults, kills, reboots, an operator's hands, clock steps and lost
// connections at chosen calls. Agent processes run one after another on the same disk until the
// storm is over and the agent has settled; then the model says what must be true: the tree byte
// for byte the old one or the patched one (owners, modes, hard links), the settings file with
// it, the patch applied at most once and in the end kept or remembered as failed, the server
// running unless the old files fail too, nothing of the agent's left behind, and the stops and
// fetches bounded by what went wrong.
#pragma once

#include <cstdint>
#include <string>

namespace vandrel::testing::sim {

struct TrialResult {
  bool passed = true;
  // What the trial drew and did, and every check that failed; for a trial that failed, enough to
  // see why without running it again.
  std::string report;
  // The file-system calls that changed the disk in the trial's calm run, and the fake time it
  // took to settle, for the simulation's own figures.
  int calm_changes = 0;
  double settled_after_seconds = 0;
};

// Draws the trial of `seed` and runs it in a folder of its own under `scratch`; `verbose` has the
// agent log its progress too, and the report show the whole log.
TrialResult run_trial(std::uint64_t seed, const std::string& scratch, bool verbose = false);

}  // namespace vandrel::testing::sim
