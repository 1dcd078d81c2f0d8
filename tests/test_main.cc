// The tests' process entry: like the agent's, it ignores SIGPIPE before anything else, so that a
// write to a peer that has gone fails instead of ending the process.

#include <gtest/gtest.h>

#include "link/connection.h"

int main(int argc, char** argv) {
  vandrel::link::ignore_sigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
