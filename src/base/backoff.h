// The one rule for waiting longer after each failure in a row: a first wait, doubled after each
// further failure up to a longest one, and spread at random either way by a fraction of itself, so
// that the hosts of a fleet that failed together do not try again together.
#pragma once

#include <algorithm>
#include <chrono>

namespace vandrel::base {

struct Backoff {
  std::chrono::milliseconds first;
  std::chrono::milliseconds longest;
  double spread;  // 0.1: a tenth either way

  // The wait after `failures` failures in a row that wait at all (1 for the first of them);
  // `random` is drawn evenly from [0, 1).
  std::chrono::milliseconds wait(int failures, double random) const {
    // Whole milliseconds doubled until the longest: plain arithmetic, for a rule that runs on each
    // failure of a program meant to stay small for years (no mathematics library paged in for it).
    const int doublings = std::clamp(failures - 1, 0, 30);
    std::chrono::milliseconds::rep base = first.count();
    for (int i = 0; i < doublings && base < longest.count(); ++i) base *= 2;
    base = std::min(base, longest.count());
    const double spread_out = static_cast<double>(base) * (1.0 + spread * (2.0 * random - 1.0));
    return std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double, std::milli>(spread_out));
  }
};

}  // namespace vandrel::base
