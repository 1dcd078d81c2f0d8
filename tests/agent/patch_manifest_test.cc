// The manifest's line format, read strictly: what publishers' pipelines write is an interface, and
// any deviation is refused with the line it is on.

#include "agent/patch_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace vandrel::agent {
namespace {

using namespace std::chrono_literals;

const std::string kHash = std::string(64, 'a');
std::string signature_line(const char* key_id, unsigned char fill) {
  link::Ed25519Signature signature;
  signature.fill(fill);
  return std::string("signature ed25519 ") + key_id + " " + link::base64(signature) + "\n";
}
const std::string kSignature = signature_line("0123456789abcdef", 0);

// Reads the whole manifest the way the verification does: the signatures, then the signed bytes.
PatchManifest read(const std::string& manifest) {
  const ManifestSignatures signatures = read_manifest_signatures(manifest);
  return parse_manifest_body(std::string_view(manifest).substr(0, signatures.signed_length));
}

TEST(PatchManifestTest, AManifestReadsAsWrittenWithTheSignedBytesEndingBeforeTheFirstSignature) {
  const std::string body = "vandrel-patch-manifest 1\npatch-time 1800000000\nexpires 2027-01-31T00:00:00Z\n"
                           "file " + kHash + " 0 a%20b/c~d.py\nfile " + std::string(64, 'b') + " 12 tarvex/views.py\n";
  const std::string manifest = body + kSignature + signature_line("fedcba9876543210", 0xA5);
  const ManifestSignatures signatures = read_manifest_signatures(manifest);
  EXPECT_EQ(signatures.signed_length, body.size());
  ASSERT_EQ(signatures.signatures.size(), 2u);
  EXPECT_EQ(signatures.signatures[0].key_id, "0123456789abcdef");
  EXPECT_EQ(signatures.signatures[1].key_id, "fedcba9876543210");
  EXPECT_EQ(signatures.signatures[1].line, 7u);
  EXPECT_EQ(signatures.signatures[1].signature[63], 0xA5);
  const PatchManifest parsed = read(manifest);
  EXPECT_EQ(parsed.patch_time, "1800000000");
  EXPECT_EQ(parsed.expires_text, "2027-01-31T00:00:00Z");
  EXPECT_EQ(parsed.expires, std::chrono::sys_days(std::chrono::year(2027) / 1 / 31));
  EXPECT_EQ(parsed.files, (std::vector<ManifestFile>{{"a%20b/c~d.py", kHash, 0}, {"tarvex/views.py", std::string(64, 'b'), 12}}));
  // Without signature lines, every byte is the body; no files is a patch of none.
  EXPECT_EQ(read_manifest_signatures("vandrel-patch-manifest 1\npatch-time 1\n").signed_length, 38u);
  EXPECT_TRUE(read("vandrel-patch-manifest 1\npatch-time 1\n").files.empty());
}

TEST(PatchManifestTest, EveryDeviationIsRefusedWithItsLine) {
  const std::string head = "vandrel-patch-manifest 1\npatch-time 1800000000\n";
  const auto file = [](const std::string& rest) { return "file " + kHash + " " + rest + "\n"; };
  struct Case {
    const char* name;
    std::string manifest;
    const char* says;
  };
  const Case cases[] = {
      {"empty", "", "the manifest is empty"},
      {"one long line", std::string(64 << 10, 'x'), "line 1: the last line does not end with a line feed"},
      {"a line over the bound", head + std::string(kManifestLineLimit + 1, 'x') + "\n", "line 3: longer than"},
      {"not ASCII", head + "file \xc3\xa9\n", "line 3: a byte that is not printable ASCII (0xC3)"},
      {"CR LF", "vandrel-patch-manifest 1\r\npatch-time 1\r\n", "line 1: a carriage return"},
      {"an empty line", head + "\n" + file("1 a"), "line 3: an empty line"},
      {"no line feed at the end", head + "file " + kHash + " 1 a", "line 3: the last line does not end"},
      {"another header", "vandrel-patch-manifest 2\npatch-time 1\n", "line 1: manifest format \"2\" is not known"},
      {"no header", "patch-time 1\n", "line 1: the manifest does not begin with"},
      {"a signature before the header", kSignature + head, "line 2: only signature lines may follow the first one"},
      {"signatures alone", kSignature, "line 1: the manifest does not begin with"},
      {"no patch time", "vandrel-patch-manifest 1\n", "line 2: not \"patch-time <digits>\""},
      {"a signed patch time", "vandrel-patch-manifest 1\npatch-time -1\n", "line 2: not \"patch-time <digits>\""},
      {"a bad expiry", head + "expires 2027-02-30T00:00:00Z\n", "line 3: not \"expires <YYYY-MM-DDThh:mm:ssZ>\""},
      {"an expiry with a zone", head + "expires 2027-01-31T00:00:00+01:00\n", "line 3: not \"expires"},
      {"63 hex digits", head + "file " + std::string(63, 'a') + " 1 a\n", "line 3: a SHA-256 is 64 lowercase hex"},
      {"uppercase hex", head + "file " + std::string(64, 'A') + " 1 a\n", "line 3: a SHA-256 is 64 lowercase hex"},
      {"a sign", head + file("+1 a"), "line 3: a size is decimal digits without a sign or a leading zero"},
      {"leading zeros", head + file("01 a"), "line 3: a size is decimal digits without a sign or a leading zero"},
      {"a size too large", head + file("99999999999999999999 a"), "line 3: a size too large"},
      {"a blank in a path", head + file("1 a b"), "line 3: not a file line"},
      {"a path twice", head + file("1 a") + file("2 a"), "line 4: a path listed twice: a"},
      {"unsorted", head + file("1 b") + file("1 a"), "line 4: the paths are not sorted: a after b"},
      {"%2F", head + file("1 a%2Fb"), "line 3: a path byte written %XX that is written as itself"},
      {"%2e%2e", head + file("1 %2e%2e/etc/passwd"), "two uppercase hex digits do not follow"},
      {"%2E%2E", head + file("1 %2E%2E/etc/passwd"), "line 3: a path byte written %XX that is written as itself"},
      {"..", head + file("1 a/../../etc/passwd"), "line 3: a path with a '..' part"},
      {"absolute", head + file("1 /etc/passwd"), "line 3: a path with an empty part"},
      {"doubled slash", head + file("1 a//b"), "line 3: a path with an empty part"},
      {"a NUL", head + file("1 a%00b"), "line 3: a path with a NUL byte"},
      {"a cut escape", head + file("1 a%4"), "two uppercase hex digits do not follow"},
      {"an unescaped byte", head + file("1 a+b"), "line 3: a path byte '+' that is written %XX"},
      {"itself", head + file("1 .vandrel-patch-manifest"), "line 3: the manifest lists itself"},
      {"an unknown line", head + "owner root\n", "line 3: not a file line"},
      {"63-byte signature", head + "signature ed25519 0123456789abcdef " + std::string(84, 'A') + "=\n",
       "line 3: the signature is not the base64 of 64 bytes"},
      {"junk in the base64", head + "signature ed25519 0123456789abcdef " + std::string(85, 'A') + "!==\n",
       "line 3: the signature is not the base64 of 64 bytes"},
      {"a key id of 15", head + "signature ed25519 0123456789abcde " + std::string(86, 'A') + "==\n",
       "line 3: a key id is 16 lowercase hex digits"},
      {"another kind", head + "signature rsa 0123456789abcdef " + std::string(86, 'A') + "==\n",
       "line 3: a signature of kind \"rsa\", not ed25519"},
      {"a file after a signature", head + kSignature + file("1 a"), "line 4: only signature lines may follow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)read(c.manifest);
      ADD_FAILURE() << "accepted";
    } catch (const ManifestError& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.says), std::string::npos) << failure.what();
    }
  }
  // A manifest that could never be held is refused before it is looked at.
  EXPECT_THROW(read_manifest_signatures(std::string(kManifestLimit + 1, '\n')), ManifestError);
}

TEST(PatchManifestTest, APathHasOneSpellingAndExpiriesReadBackAsWritten) {
  EXPECT_EQ(escape_manifest_path("tarvex/views.py"), "tarvex/views.py");
  EXPECT_EQ(escape_manifest_path("A-Z_a~z.0/9"), "A-Z_a~z.0/9");
  EXPECT_EQ(escape_manifest_path("we ird/%+\xc3\xa9\n"), "we%20ird/%25%2B%C3%A9%0A");
  const std::chrono::sys_seconds when = std::chrono::sys_days(std::chrono::year(2027) / 1 / 31) + 23h + 59min + 58s;
  EXPECT_EQ(expiry_text(when), "2027-01-31T23:59:58Z");
  EXPECT_EQ(parse_expiry("2027-01-31T23:59:58Z"), when);
  for (const char* bad : {"2027-1-31T00:00:00Z", "2027-01-31 00:00:00Z", "2027-01-31T24:00:00Z", "2027-13-01T00:00:00Z",
                          "2027-01-31T00:00:60Z", "2027-01-31T00:00:00z"}) {
    EXPECT_EQ(parse_expiry(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vandrel::agent
