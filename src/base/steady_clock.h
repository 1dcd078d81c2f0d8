// The monotonic clock that time limits and deadlines are counted on (a connection's, a child
// program's), given as a function so that tests can pass one of their own and see a limit pass
// without waiting for it.
#pragma once

#include <chrono>
#include <functional>

namespace vandrel::base {

using SteadyClock = std::chrono::steady_clock;
using SteadyNow = std::function<SteadyClock::time_point()>;

}  // namespace vandrel::base
