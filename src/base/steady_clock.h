// The monotonic clock that time limits and deadlines are counted on (a connection's, a child
// program's), given as a function so that tests can pass one of their own and see a limit pass
// after a known number of looks. The waits in between (a poll, a socket's time-out) are real and
// as long as the clock says is left, so a clock must move on: one that stands still never lets a
// limit pass.
#pragma once

#include <chrono>
#include <functional>

namespace vandrel::base {

using SteadyClock = std::chrono::steady_clock;
using SteadyNow = std::function<SteadyClock::time_point()>;

}  // namespace vandrel::base
