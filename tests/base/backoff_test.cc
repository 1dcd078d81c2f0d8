// The one rule of waiting after failures: doubled from the first wait up to the longest, whatever
// the count, and spread either way by its fraction.

#include "base/backoff.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vandrel::base {
namespace {

using std::chrono::milliseconds;

TEST(BackoffTest, DoublesFromTheFirstWaitUpToTheLongest) {
  const Backoff backoff{milliseconds(1000), milliseconds(60000), 0.0};
  struct Case {
    int failures;
    milliseconds wait;
  };
  for (const Case& c : {Case{0, milliseconds(1000)}, Case{1, milliseconds(1000)}, Case{2, milliseconds(2000)},
                        Case{6, milliseconds(32000)}, Case{7, milliseconds(60000)}, Case{1000, milliseconds(60000)},
                        Case{-5, milliseconds(1000)}}) {
    EXPECT_EQ(backoff.wait(c.failures, 0.5), c.wait) << c.failures << " failures";
  }
}

TEST(BackoffTest, SpreadsEachWaitByItsFractionEitherWay) {
  const Backoff backoff{milliseconds(1000), milliseconds(8000), 0.1};
  EXPECT_EQ(backoff.wait(1, 0.0), milliseconds(900));
  EXPECT_EQ(backoff.wait(1, 0.5), milliseconds(1000));
  EXPECT_EQ(backoff.wait(1, 0.99999), milliseconds(1100));
  // The longest wait is spread too: hosts that all reached it still do not try together.
  EXPECT_EQ(backoff.wait(50, 0.0), milliseconds(7200));
  EXPECT_EQ(backoff.wait(50, 0.75), milliseconds(8400));
}

}  // namespace
}  // namespace vandrel::base
