// Messages to the service manager: one datagram each on the socket NOTIFY_SOCKET names, never
// holding the agent, and the address kept from the programs the agent starts.

#include "local/service_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "local/program_runner.h"
#include "support/notify_receiver.h"

namespace vandrel::local {
namespace {

using testing::NotifyReceiver;
using Messages = std::vector<std::string>;

TEST(ServiceManagerSocketTest, MessagesArriveWholeAndInOrderAtAPathOrAnAbstractName) {
  for (const auto kind : {NotifyReceiver::Kind::path, NotifyReceiver::Kind::abstract}) {
    const NotifyReceiver manager(kind);
    const ServiceManagerSocket socket(manager.address());
    socket.notify("READY=1");
    socket.notify("STATUS=main vandrel 10.0.0.5, patch time 1700000000, last poll 12:00:01");
    socket.notify("WATCHDOG=1");
    EXPECT_EQ(manager.received(), (Messages{"READY=1",
                                            "STATUS=main vandrel 10.0.0.5, patch time 1700000000, last poll 12:00:01",
                                            "WATCHDOG=1"}))
        << manager.address();
  }
}

// The server and the one-shot script must not send to the agent's socket: the manager refuses
// what does not come from the service's main process.
TEST(ServiceManagerSocketTest, TheAddressIsTakenFromTheEnvironmentAndNotPassedOnToPrograms) {
  const NotifyReceiver manager;
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
  const ServiceManagerSocket socket = ServiceManagerSocket::from_environment();
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  ChildProcessRunner runner;
  ProgramRun echo;
  echo.argv = {"/bin/sh", "-c", "echo \"${NOTIFY_SOCKET-unset}\""};
  const ChildResult child = runner.run(echo, {});
  EXPECT_EQ(child.output, "unset\n");
  socket.notify("READY=1");
  EXPECT_EQ(manager.received(), Messages{"READY=1"});
}

// Nobody reads the socket: once its queue is full, messages are dropped and the agent goes on (a
// send that waits for room would hold it here for good).
TEST(ServiceManagerSocketTest, ASocketNobodyReadsNeverHoldsTheAgent) {
  const NotifyReceiver manager(NotifyReceiver::Kind::path, 4096);
  const ServiceManagerSocket socket(manager.address());
  const std::string status = "STATUS=" + std::string(200, 'x');
  constexpr std::size_t kSent = 5000;
  for (std::size_t i = 0; i < kSent; ++i) socket.notify(status);
  const Messages got = manager.received();
  EXPECT_FALSE(got.empty());
  EXPECT_LT(got.size(), kSent);
  for (const std::string& message : got) EXPECT_EQ(message, status);
}

TEST(ServiceManagerSocketTest, WithoutASocketToSendToNothingIsSentAndNothingFails) {
  std::string gone;
  {
    const NotifyReceiver manager;
    gone = manager.address();
  }
  const std::string too_long = "/" + std::string(200, 'n');
  for (const std::string& address : {std::string(), std::string("relative/notify"), std::string("@"),
                                     std::string("vsock:2:1234"), too_long, "@" + too_long, gone}) {
    EXPECT_NO_THROW(ServiceManagerSocket(address).notify("READY=1")) << address;
  }
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_NO_THROW(ServiceManagerSocket::from_environment().notify("READY=1"));
}

}  // namespace
}  // namespace vandrel::local
