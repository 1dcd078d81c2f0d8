/*
 * Checks what reading a certificate file gives: the subject, names and validity times of each
 * certificate in it, or a runtime_error whose text names the file and the reason. Most of the
 * tests build PEM text in memory, write it to a file in a temporary folder through the fixture,
 * read it back and compare it with the values the certificate was made from. The last tests need
 * no file: they check how a point in time is written as UTC text and how the seconds until an
 * expiry are counted.
 */
#include "link/certificates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_certs.h"
#include "support/temp_dir.h"

namespace vandrel::link {
namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;
using namespace std::chrono_literals;
using testing::DatedCertificate;
using testing::dated_certificate_pem;

// Adds a time of day to midnight UTC of the date, so at(2027y / 1 / 15, 12h) is noon on that day.
// The result stays in whole seconds, which leaves room for the year 9999.
constexpr sys_seconds at(std::chrono::year_month_day day, std::chrono::seconds time_of_day = 0s) {
  return sys_days{day} + time_of_day;
}

const sys_seconds kIssued = at(2026y / std::chrono::January / 10, 8h);
const sys_seconds kExpires = at(2027y / std::chrono::January / 15, 12h);

// The organisation is put before the common name, while the subject text is expected the other way
// round: "CN=vandrel,O=Example". With an empty list the certificate has no alt names, and
// "vandrel" is the name to be read.
DatedCertificate certificate_for(std::vector<std::string> dns_names) {
  return DatedCertificate{{{"O", "Example"}, {"CN", "vandrel"}}, std::move(dns_names), kIssued, kExpires};
}

class CertificatesTest : public ::testing::Test {
 protected:
  // The table tests call this once per case on the same path and expect one certificate each time,
  // so every write has to replace the content before it.
  std::vector<CertificateInfo> read(const std::string& pem) {
    testing::write_file(file_, pem);
    return read_certificates(file_);
  }
  std::string failure_of(const std::string& pem) {
    testing::write_file(file_, pem);
    return failure_of_file();
  }
  // The failure of reading file_ as it is.
  std::string failure_of_file() {
    // Only runtime_error counts as the expected failure; an exception of another type passes
    // through and fails the test.
    try {
      read_certificates(file_);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    // ADD_FAILURE, because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    ADD_FAILURE() << "read_certificates did not fail";
    return {};
  }

  // Must stay declared before file_, whose initializer calls dir_.path(): members are initialized
  // in the order of declaration.
  testing::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "server.crt";
};

TEST_F(CertificatesTest, ReadsEveryCertificateInFileOrder) {
  // Differs from the first certificate in every field, and its expiry at 04:05:06 has three
  // different parts, so that mixed-up entries or swapped time fields show.
  const DatedCertificate second{{{"CN", "second"}}, {"b.example"}, at(2020y / 1 / 1), at(2021y / 2 / 3, 4h + 5min + 6s)};
  const std::vector<CertificateInfo> found =
      read(dated_certificate_pem(certificate_for({"vandrel"})) + dated_certificate_pem(second));

  // Fatal, so that a short result ends the test before found[0] and found[1] are indexed.
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].subject, "CN=vandrel,O=Example");
  EXPECT_EQ(found[0].names, std::vector<std::string>{"vandrel"});
  EXPECT_EQ(found[0].not_before, kIssued);
  EXPECT_EQ(found[0].not_after, kExpires);
  EXPECT_EQ(found[1].subject, "CN=second");
  EXPECT_EQ(found[1].names, std::vector<std::string>{"b.example"});
  EXPECT_EQ(found[1].not_before, at(2020y / 1 / 1));
  EXPECT_EQ(found[1].not_after, at(2021y / 2 / 3, 4h + 5min + 6s));
}

TEST_F(CertificatesTest, ReadsCertificatesMadeByTheTestAuthority) {
  const testing::CertificateAuthority authority("Vandrel Test Root");
  const testing::Credentials server = authority.issue_server("vandrel.example.net");
  const std::vector<CertificateInfo> found = read(server.certificate_pem + authority.certificate_pem());
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].names, std::vector<std::string>{"vandrel.example.net"});
  EXPECT_EQ(found[1].subject, "CN=Vandrel Test Root");
  // This test sets no validity times itself, so only their order can be checked.
  EXPECT_LT(found[0].not_before, found[0].not_after);
}

TEST_F(CertificatesTest, NamesAreTheAltNamesOrElseTheCommonNames) {
  struct Case {
    const char* name;
    DatedCertificate certificate;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"alt names win over the common name", certificate_for({"a.example", "*.b.example"}),
       {"a.example", "*.b.example"}},
      {"no alt names: the common name", certificate_for({}), {"vandrel"}},
      {"no alt names: every common name",
       {{{"CN", "one"}, {"CN", "two"}}, {}, kIssued, kExpires}, {"one", "two"}},
      {"neither", {{{"O", "Example"}}, {}, kIssued, kExpires}, {}},
      {"control characters in a common name are shown",
       {{{"CN", "bad\x1b[2Jname"}}, {}, kIssued, kExpires}, {"bad\\x1b[2Jname"}},
      // As every text from outside: letters stay, what reorders or hides a line is escaped.
      {"a right-to-left override in a common name is shown, letters stay",
       {{{"CN", "caf\xc3\xa9\xe2\x80\xaegnp.exe"}}, {}, kIssued, kExpires}, {"caf\xc3\xa9\\u202egnp.exe"}},
  };
  for (const Case& c : cases) {
    const std::vector<CertificateInfo> found = read(dated_certificate_pem(c.certificate));
    ASSERT_EQ(found.size(), 1U) << c.name;
    EXPECT_EQ(found[0].names, c.expected) << c.name;
  }
}

TEST_F(CertificatesTest, SubjectIsOneLineMostSpecificFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> subject;
    std::string expected;
  };
  const Case cases[] = {
      {"several parts", {{"C", "DE"}, {"O", "Example"}, {"CN", "vandrel"}}, "CN=vandrel,O=Example,C=DE"},
      {"UTF-8 stays readable", {{"O", "Soci\xc3\xa9t\xc3\xa9"}, {"CN", "v"}}, "CN=v,O=Soci\xc3\xa9t\xc3\xa9"},
      {"a comma is escaped", {{"O", "A, B"}}, "O=A\\, B"},
      {"a line feed does not split the line", {{"O", "A\nB"}}, "O=A\\0AB"},
      {"a next line (C1) and a right-to-left isolate are escaped", {{"O", "A\xc2\x85" "B\xe2\x81\xa7"}},
       "O=A\\x85B\\u2067"},
  };
  for (const Case& c : cases) {
    const std::vector<CertificateInfo> found =
        read(dated_certificate_pem({c.subject, {}, kIssued, kExpires}));
    ASSERT_EQ(found.size(), 1U) << c.name;
    EXPECT_EQ(found[0].subject, c.expected) << c.name;
  }
}

TEST_F(CertificatesTest, ValidityTimesAreExactAcrossEveryEncodableYear) {
  // The second before the epoch is -1, which time functions such as mktime also return for an
  // error. 03:14:08 on 2038-01-19 is 2147483648, one more than a signed 32-bit count holds.
  const sys_seconds cases[] = {
      at(1950y / 1 / 1),                   // the first UTCTime year, before the epoch
      at(1969y / 12 / 31, 23h + 59min + 59s),
      at(2038y / 1 / 19, 3h + 14min + 8s),  // past a 32-bit time_t
      at(2049y / 12 / 31, 23h + 59min + 59s),  // the last UTCTime second
      at(2050y / 1 / 1),                   // the first GeneralizedTime year
      at(9999y / 12 / 31, 23h + 59min + 59s),  // "no well-defined expiry"
  };
  for (const sys_seconds when : cases) {
    // The same moment serves as start and end, so each date is checked in both fields.
    const std::vector<CertificateInfo> found =
        read(dated_certificate_pem({{{"CN", "v"}}, {}, when, when}));
    ASSERT_EQ(found.size(), 1U) << utc_text(when);
    EXPECT_EQ(found[0].not_before, when) << utc_text(when);
    EXPECT_EQ(found[0].not_after, when) << utc_text(when);
  }
}

TEST_F(CertificatesTest, PassesOverOtherPemBlocks) {
  const testing::Credentials server = testing::self_signed_server("vandrel");
  // The key comes first, so the reader has to go on past a foreign block to find the certificate.
  const std::vector<CertificateInfo> found = read(server.key_pem + server.certificate_pem);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].names, std::vector<std::string>{"vandrel"});
}

TEST_F(CertificatesTest, FailuresNameTheFileAndTheReason) {
  const std::string good = dated_certificate_pem(certificate_for({"vandrel"}));
  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  };
  // In the last case the good certificate does not save the read: a broken block after it must
  // fail the whole file, not shorten the list.
  const Case cases[] = {
      {"empty", "", "no certificate in it"},
      {"garbage", "this is not PEM\n", "no certificate in it"},
      {"a key alone", testing::self_signed_server("vandrel").key_pem, "no certificate in it"},
      {"a broken block after a good one",
       good + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ""},
  };
  for (const Case& c : cases) {
    const std::string text = failure_of(c.content);
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the prefix.
    EXPECT_EQ(text.rfind("cannot read certificates from " + file_.string() + ": ", 0), 0U)
        << c.name << ": " << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(CertificatesTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The test
  // therefore calls failure_of_file, since failure_of would first write to the path.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(failure_of_file(), "cannot read certificates from " + file_.string() + ": not a regular file");
}

TEST_F(CertificatesTest, MissingFileGivesTheSystemsReason) {
  EXPECT_THROW(
      {
        try {
          read_certificates(dir_.path() / "absent.crt");
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "cannot read certificates from " +
                                               (dir_.path() / "absent.crt").string() +
                                               ": No such file or directory");
          // Thrown again so that EXPECT_THROW sees the exception after its text has been checked.
          throw;
        }
      },
      std::runtime_error);
}

TEST(UtcText, WritesDateAndTimeInUtc) {
  struct Case {
    std::chrono::system_clock::time_point when;
    const char* expected;
  };
  // Half a second before the epoch belongs to the second 23:59:59; cutting towards zero would give
  // 00:00:00 of the next day.
  const Case cases[] = {
      {at(2027y / 1 / 15, 12h), "2027-01-15 12:00:00 UTC"},
      {sys_seconds{}, "1970-01-01 00:00:00 UTC"},
      {at(2027y / 1 / 15, 12h) + 999ms, "2027-01-15 12:00:00 UTC"},  // seconds are cut, not rounded
      {sys_seconds{} - 500ms, "1969-12-31 23:59:59 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_text(c.when), c.expected);
  // Kept out of the table, whose field has the system clock's own type: counted in 64-bit
  // nanoseconds, that ends in the year 2262.
  EXPECT_EQ(utc_text(at(9999y / 12 / 31, 23h + 59min + 59s)), "9999-12-31 23:59:59 UTC");
}

TEST(SecondsUntil, CountsFromTheWholeSecondOfNow) {
  // The 700 ms must not count: the same time a day later is 86400 seconds away, where cutting the
  // exact 86399.3 would give 86399.
  const std::chrono::system_clock::time_point now = at(2027y / 1 / 15, 12h) + 700ms;
  EXPECT_EQ(seconds_until(at(2027y / 1 / 15, 12h), now), 0);
  EXPECT_EQ(seconds_until(at(2027y / 1 / 16, 12h), now), 86400);
  EXPECT_EQ(seconds_until(at(2027y / 1 / 15, 11h), now), -3600);
  // Far beyond what the clock's own duration can hold.
  EXPECT_EQ(seconds_until(at(9999y / 12 / 31), now),
            (at(9999y / 12 / 31) - at(2027y / 1 / 15, 12h)).count());
}

}  // namespace
}  // namespace vandrel::link
