// The limit of open descriptors raised for a stretch of work and put back after it.

#include "local/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>

namespace vandrel::local {
namespace {

rlimit current() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit;
}

// Sets the soft limit for one test and puts the test process's own back afterwards.
class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = current();
    // Linux never gives descriptors without a limit; a hard limit below 2048 leaves no room.
    if (original_.rlim_max == RLIM_INFINITY || original_.rlim_max < 2048) {
      GTEST_SKIP() << "the hard limit of descriptors (" << original_.rlim_max << ") leaves no room to raise";
    }
  }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &original_); }
  void set_soft(rlim_t soft) {
    rlimit limit = original_;
    limit.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  rlim_t hard() const { return original_.rlim_max; }

 private:
  rlimit original_{};
};

TEST_F(DescriptorLimitTest, RaisesTheSoftLimitWithinTheHardOneAndPutsItBack) {
  const rlim_t most = hard();
  struct Case {
    const char* name;
    rlim_t soft;
    std::size_t wanted;
    rlim_t during;
  };
  const Case cases[] = {
      {"raised to what is wanted", 1024, 2048, 2048},
      {"already higher: left alone", 2048, 1500, 2048},
      {"wanted beyond the hard limit: the hard limit", 1024, static_cast<std::size_t>(most) + 1, most},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(set_soft(c.soft));
    {
      const RaisedDescriptorLimit raised(c.wanted);
      EXPECT_EQ(current().rlim_cur, c.during);
      EXPECT_EQ(raised.limit(), static_cast<std::size_t>(c.during));
      EXPECT_EQ(current().rlim_max, hard());
    }
    EXPECT_EQ(current().rlim_cur, c.soft);
  }
}

}  // namespace
}  // namespace vandrel::local
