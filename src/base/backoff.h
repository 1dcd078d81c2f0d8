// The one rule for waiting longer after each failure in a row: a first wait, doubled after each
// further failure up to a longest one, and spread at random either way by a fraction of itself, so
// that the hosts of a fleet that failed together do not try again together.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vandrel::base {

struct Backoff {
  std::chrono::milliseconds first;
  std::chrono::milliseconds longest;
  double spread;  // 0.1: a tenth either way

  // The wait after `failures` failures in a row that wait at all (1 for the first of them);
  // `random` is drawn evenly from [0, 1).
  std::chrono::milliseconds wait(int failures, double random) const {
    const double doublings = std::clamp(failures - 1, 0, 30);
    const double base = std::min(static_cast<double>(first.count()) * std::exp2(doublings),
                                 static_cast<double>(longest.count()));
    return std::chrono::milliseconds(std::llround(base * (1.0 + spread * (2.0 * random - 1.0))));
  }
};

}  // namespace vandrel::base
