// A patch checked against its publisher's signed manifest at its end, before anything is stopped:
// one that does not pass is rejected (its staged files gone, the server never stopped, the
// settings untouched) and remembered like a rolled-back patch; one that passes is applied and its
// manifest kept.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/patch_manifest.h"
#include "local/manifest_files.h"
#include "local/patch_journal.h"
#include "local/patch_transaction.h"
#include "support/file_records.h"
#include "support/signed_patches.h"
#include "support/sync_rig.h"
#include "support/tree_snapshot.h"

namespace vandrel::agent {
namespace {

using testing::Answer;
using testing::file_record;
using testing::read_file;
using testing::RigSetup;
using testing::signed_manifest;
using testing::SyncRig;
using testing::trust_key;

const std::string kOldSettings = "VANDREL_IP = \"127.0.0.1\"\nPATCH_UNIXTIME = 1700000000\n";
constexpr const char* kTime = "1800000000";

struct SignedRig : SyncRig {
  SignedRig()
      : SyncRig(RigSetup()
                    .settings(kOldSettings)
                    .file("server/app/replaced.conf", "old replaced")
                    .file("server/app/dir/inner.txt", "a folder where a patch puts a file")) {
    agent().first_run = false;
  }
};

// The patch's two files, as the vandrel delivers them and as the publisher listed them.
const testing::ManifestContents kFiles = {{"app/new/added.txt", "added"}, {"app/replaced.conf", "new replaced"}};

Answer manifest_record(const std::string& manifest) { return {"put_file", file_record({}, kManifestName, manifest)}; }

std::vector<Answer> patch_with(const std::vector<Answer>& extra, bool files = true, bool extra_last = false) {
  std::vector<Answer> answers = {{"put_patch_unixtime", kTime}};
  if (!extra_last) answers.insert(answers.end(), extra.begin(), extra.end());
  if (files) {
    answers.push_back({"put_file", file_record({"app"}, "replaced.conf", "new replaced")});
    answers.push_back({"put_file", file_record({"app", "new"}, "added.txt", "added")});
  }
  if (extra_last) answers.insert(answers.end(), extra.begin(), extra.end());
  answers.push_back({"put_file_done", kTime});
  return answers;
}

TEST(SignedPatchTest, EachCheckOfTheManifestRejectsBeforeTheStopOrLetsThePatchBeApplied) {
  const std::string good = signed_manifest(kTime, kFiles, {&testing::publisher_key()});
  const std::string body = signed_manifest(kTime, kFiles, {});
  std::string altered = good;
  altered.replace(altered.find("patch-time 1800000000"), 21, "patch-time 1800000001");
  const std::string trusted = testing::publisher_key().public_key().id();
  const std::string other = testing::stranger_key().public_key().id();
  testing::ManifestContents unlisted = kFiles;
  unlisted.erase(unlisted.begin());
  const std::string malformed_body = "vandrel-patch-manifest 1\npatch-time x\n";
  const std::string signed_malformed =
      malformed_body + signature_line(testing::publisher_key().public_key().id(), testing::publisher_key().sign(malformed_body));
  testing::ManifestContents with_folder_target = kFiles;
  with_folder_target.insert(with_folder_target.begin(), {"app/dir", "a file"});
  testing::ManifestContents tampered = kFiles;
  tampered[1].second = "what the publisher built";

  enum class Keys { none, publisher, unusable_only, publisher_and_unusable };
  struct Case {
    const char* name;
    Keys keys;
    std::vector<Answer> answers;
    std::string rejected;  // empty: applied
  };
  const Case cases[] = {
      {"signed by the trusted key", Keys::publisher, patch_with({manifest_record(good)}), ""},
      {"signed by two keys, one trusted", Keys::publisher,
       patch_with({manifest_record(signed_manifest(kTime, kFiles, {&testing::stranger_key(), &testing::publisher_key()}))}), ""},
      {"an unusable key beside the trusted one", Keys::publisher_and_unusable, patch_with({manifest_record(good)}), ""},
      {"delivered twice: the later copy counts", Keys::publisher,
       patch_with({manifest_record("junk"), manifest_record(good)}), ""},
      {"(a) no manifest", Keys::publisher, patch_with({}),
       "no manifest came with it, and this host runs only signed patches"},
      {"(a) no manifest, an unusable key only: fails closed", Keys::unusable_only, patch_with({}),
       "no manifest came with it, and this host runs only signed patches"},
      {"(b) lines of another system", Keys::publisher,
       patch_with({manifest_record("vandrel-patch-manifest 1\r\npatch-time 1800000000\r\n")}),
       "the manifest is malformed: line 1: a carriage return (lines end with a line feed alone)"},
      {"(b) signed, but malformed", Keys::publisher, patch_with({manifest_record(signed_malformed)}),
       "the manifest is malformed: line 2: not \"patch-time <digits>\""},
      {"(c) signed by another key", Keys::publisher,
       patch_with({manifest_record(signed_manifest(kTime, kFiles, {&testing::stranger_key()}))}),
       "no signature by a trusted key (trusted: " + trusted + "; signed by: " + other + ")"},
      {"(c) unsigned", Keys::publisher, patch_with({manifest_record(body)}),
       "no signature by a trusted key (trusted: " + trusted + "; signed by: nobody)"},
      {"(c) signed bytes changed after signing", Keys::publisher, patch_with({manifest_record(altered)}),
       "no signature by a trusted key (trusted: " + trusted + "; signed by: " + trusted + " (does not verify))"},
      {"(c) an unusable key only", Keys::unusable_only, patch_with({manifest_record(good)}),
       "no signature by a trusted key (trusted: none usable; signed by: " + trusted + ")"},
      {"(d) signed for another time", Keys::publisher,
       patch_with({manifest_record(signed_manifest("1800000001", kFiles, {&testing::publisher_key()}))}),
       "the manifest is for patch time 1800000001"},
      {"(e) expired", Keys::publisher,
       patch_with({manifest_record(signed_manifest(kTime, kFiles, {&testing::publisher_key()}, "2024-03-09T11:59:59Z"))}),
       "the manifest expired at 2024-03-09T11:59:59Z"},
      {"(e) an expiry beyond what the clock's nanoseconds hold", Keys::publisher,
       patch_with({manifest_record(signed_manifest(kTime, kFiles, {&testing::publisher_key()}, "9999-12-31T23:59:59Z"))}), ""},
      {"(e) an expiry long past", Keys::publisher,
       patch_with({manifest_record(signed_manifest(kTime, kFiles, {&testing::publisher_key()}, "1015-01-01T00:00:00Z"))}),
       "the manifest expired at 1015-01-01T00:00:00Z"},
      {"(e) not yet expired", Keys::publisher,
       patch_with({manifest_record(signed_manifest(kTime, kFiles, {&testing::publisher_key()}, "2030-01-01T00:00:00Z"))}), ""},
      {"(f) a file differs", Keys::publisher,
       patch_with({manifest_record(signed_manifest(kTime, tampered, {&testing::publisher_key()}))}),
       "app/replaced.conf: 12 bytes, the manifest says 24"},
      {"(f) a file not listed", Keys::publisher,
       patch_with({manifest_record(signed_manifest(kTime, unlisted, {&testing::publisher_key()}))}),
       "app/new/added.txt: delivered but not in the manifest"},
      {"(f) the one-shot script not listed", Keys::publisher,
       patch_with({manifest_record(good), {"put_file", file_record({}, "angent_temp.py", "PYTHON_PATH = x\n")}}),
       "angent_temp.py: delivered but not in the manifest"},
      {"(f) a listed file whose record failed", Keys::publisher,
       patch_with({manifest_record(signed_manifest(kTime, with_folder_target, {&testing::publisher_key()})),
                   {"put_file", file_record({"app"}, "dir", "a file")}}),
       "app/dir: in the manifest but not delivered"},
      {"(f) a listed file missing", Keys::publisher,
       patch_with({manifest_record(good)}, false),
       "app/new/added.txt: in the manifest but not delivered (and 1 more file differs)"},
      {"no keys, no manifest: as always", Keys::none, patch_with({}), ""},
      {"no keys, a manifest without signatures that matches", Keys::none, patch_with({manifest_record(body)}), ""},
      {"no keys, a corrupted copy", Keys::none,
       patch_with({manifest_record(signed_manifest(kTime, tampered, {}))}),
       "app/replaced.conf: 12 bytes, the manifest says 24"},
      {"no keys, a manifest after the files: they are read back", Keys::none,
       patch_with({manifest_record(body)}, true, true), ""},
      {"no keys, a manifest after the files of a corrupted copy", Keys::none,
       patch_with({manifest_record(signed_manifest(kTime, tampered, {}))}, true, true),
       "app/replaced.conf: 12 bytes, the manifest says 24"},
      {"a signed manifest after the files", Keys::publisher, patch_with({manifest_record(good)}, true, true), ""},
      {"no keys, a malformed signature line", Keys::none, patch_with({manifest_record(body + "signature ed25519 x y\n")}),
       "the manifest is malformed: line 5: a key id is 16 lowercase hex digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedRig rig;
    const std::filesystem::path keys = rig.installation().trusted_keys_folder();
    if (c.keys == Keys::publisher || c.keys == Keys::publisher_and_unusable) {
      trust_key(keys, "publisher.pub", testing::publisher_key().public_key());
    }
    if (c.keys == Keys::unusable_only || c.keys == Keys::publisher_and_unusable) {
      std::filesystem::create_directories(keys);
      std::ofstream(keys / "old.pub") << testing::publisher_key().private_pem();
    }
    const auto before = testing::tree_contents(rig.server());
    rig.set_answers({c.answers});
    rig.run();
    const std::vector<std::string> lines = rig.timeline();
    const bool stopped = std::find(lines.begin(), lines.end(), "control stop") != lines.end();
    const std::filesystem::path failed = rig.installation().failed_patch_memory();
    if (c.rejected.empty()) {
      EXPECT_TRUE(stopped);
      EXPECT_EQ(read_file(rig.server() / "app" / "replaced.conf"), "new replaced");
      EXPECT_EQ(rig.agent().patch_unixtime, kTime);
      EXPECT_FALSE(std::filesystem::exists(failed));
      const std::filesystem::path applied = rig.installation().applied_manifest();
      const bool delivered_manifest = std::any_of(c.answers.begin(), c.answers.end(), [](const Answer& answer) {
        return answer.payload.find(kManifestName) != std::string::npos;
      });
      if (delivered_manifest) {
        EXPECT_TRUE(std::filesystem::exists(applied));
      } else {
        EXPECT_FALSE(std::filesystem::exists(applied));
      }
      EXPECT_FALSE(std::filesystem::exists(rig.server() / kManifestName));
    } else {
      const std::string record = "ERROR patch 1800000000 rejected: " + c.rejected;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), record), 1) << ::testing::PrintToString(lines);
      // Nothing stopped, placed or run; the settings as they were; nothing of the agent's left.
      EXPECT_FALSE(stopped);
      EXPECT_EQ(rig.program_runs().size(), 0u);
      EXPECT_EQ(testing::tree_contents(rig.server()), before);
      EXPECT_EQ(read_file(rig.settings_file()), kOldSettings);
      EXPECT_EQ(rig.agent().patch_unixtime, "1700000000");
      EXPECT_EQ(read_file(failed), std::string(kTime) + "\nrejected: " + c.rejected + "\n");
      EXPECT_EQ(rig.agent().state().failed_patch_time, kTime);
      EXPECT_FALSE(std::filesystem::exists(rig.installation().pending_manifest()));
      EXPECT_FALSE(std::filesystem::exists(rig.installation().applied_manifest()));
    }
    EXPECT_FALSE(std::filesystem::exists(rig.patch_journal()));
    EXPECT_FALSE(rig.agent().stopped_for_patch);
  }
}

TEST(SignedPatchTest, ARejectedPatchIsNotFetchedAgainButANewerSignedOneIsAppliedAndItsManifestKept) {
  SignedRig rig;
  trust_key(rig.installation().trusted_keys_folder(), "publisher.pub", testing::publisher_key().public_key());
  const std::string newer = signed_manifest("1900000000", kFiles, {&testing::publisher_key()});
  std::vector<Answer> applied = patch_with({{"put_file", file_record({}, kManifestName, newer)}});
  applied.front().payload = "1900000000";
  applied.back().payload = "1900000000";
  rig.set_answers({patch_with({}), {{"put_patch_unixtime", kTime}}, applied});
  rig.run();
  EXPECT_EQ(rig.agent().state().patches_rejected.at("no_manifest"), 1u);
  const std::size_t after_rejection = rig.timeline().size();
  rig.run();
  // Offered again: nothing newer, nothing fetched.
  for (std::size_t i = after_rejection; i < rig.timeline().size(); ++i) {
    EXPECT_EQ(rig.timeline()[i].find("get_file_vandrel"), std::string::npos) << rig.timeline()[i];
  }
  rig.run();
  EXPECT_EQ(rig.agent().patch_unixtime, "1900000000");
  EXPECT_EQ(read_file(rig.installation().applied_manifest()), newer);
  EXPECT_FALSE(std::filesystem::exists(rig.installation().pending_manifest()));
  EXPECT_TRUE(rig.agent().state().signed_patches_required);
  EXPECT_EQ(rig.agent().state().trusted_keys, 1u);
}

// A file large enough to be hashed on a thread of its own while it arrives is checked as any other.
TEST(SignedPatchTest, ALargeFileHashedAsideWhileItArrivesIsCheckedAsAnyOther) {
  std::string large(std::size_t{9} << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>('a' + i % 26);
  for (const bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "tampered" : "as built");
    SignedRig rig;
    trust_key(rig.installation().trusted_keys_folder(), "publisher.pub", testing::publisher_key().public_key());
    std::string served = large;
    if (tampered) served[std::size_t{7} << 20] ^= 1;
    rig.set_answers({{{"put_patch_unixtime", kTime},
                      manifest_record(signed_manifest(kTime, {{"data/large.bin", large}}, {&testing::publisher_key()})),
                      {"put_file", file_record({"data"}, "large.bin", served)},
                      {"put_file_done", kTime}}});
    rig.run();
    if (tampered) {
      EXPECT_FALSE(std::filesystem::exists(rig.server() / "data" / "large.bin"));
      EXPECT_NE(read_file(rig.installation().failed_patch_memory()).find("data/large.bin: SHA-256 differs"),
                std::string::npos);
    } else {
      EXPECT_EQ(read_file(rig.server() / "data" / "large.bin"), large);
    }
  }
}

// A kill after the verification (the journal at "swapping") resumes without verifying again: the
// patch is applied and its manifest kept, even though the keys changed since; a kill before it
// (at "staging") fetches the patch again, and it is verified then.
TEST(SignedPatchTest, AResumptionAfterTheVerificationDoesNotVerifyAgainButAFetchAnewDoes) {
  for (const bool verified : {true, false}) {
    SCOPED_TRACE(verified ? "killed after the verification" : "killed while staging");
    SignedRig rig;
    const std::string manifest = signed_manifest(kTime, kFiles, {&testing::publisher_key()});
    {
      local::PatchJournalFile journal(rig.patch_journal());
      local::PatchJournalFile kept(rig.installation().kept_patch_journal());
      local::PatchTransaction patch(rig.server(), rig.settings_file(), journal, kept);
      patch.begin(kTime, "1700000000");
      for (const auto& [path, content] : kFiles) {
        const std::filesystem::path target(path);
        std::vector<std::string> components;
        for (const auto& part : target.parent_path()) components.push_back(part.string());
        local::FilePlacer::NewFile file = patch.file(components, target.filename().string());
        file.write(content);
        patch.add(file);
      }
      if (verified) {
        local::ManifestFiles(rig.installation().pending_manifest(), rig.installation().applied_manifest()).hold(manifest);
        patch.seal(kTime);
      }
    }
    // The publisher's key is gone since: only a stranger's is trusted now.
    trust_key(rig.installation().trusted_keys_folder(), "stranger.pub", testing::stranger_key().public_key());
    rig.restart_agent();
    rig.agent().first_run = false;
    // The first poll finds the patch under way and finishes it (or gives the staging up); the
    // next ones fetch it, when the new process has not applied it.
    std::vector<Answer> answers = {{"put_patch_unixtime", kTime}};
    if (!verified) {
      const std::vector<Answer> again = patch_with({manifest_record(manifest)});
      answers.insert(answers.end(), again.begin(), again.end());
    }
    rig.set_answers({answers});
    rig.run();
    if (verified) {
      EXPECT_EQ(read_file(rig.server() / "app" / "replaced.conf"), "new replaced");
      EXPECT_EQ(read_file(rig.installation().applied_manifest()), manifest);
      EXPECT_FALSE(std::filesystem::exists(rig.installation().failed_patch_memory()));
    } else {
      EXPECT_EQ(read_file(rig.server() / "app" / "replaced.conf"), "old replaced");
      EXPECT_NE(read_file(rig.installation().failed_patch_memory()).find("rejected: no signature by a trusted key"),
                std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(rig.patch_journal()));
    EXPECT_FALSE(std::filesystem::exists(rig.installation().pending_manifest()));
  }
}

}  // namespace
}  // namespace vandrel::agent
