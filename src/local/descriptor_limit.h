// A raised limit of open descriptors for as long as the object lives.
//
// A service gets 1,024 descriptors by default (the soft limit) and may raise that up to its hard
// limit. Programs the process starts must not inherit a raised limit (one that uses select()
// breaks past 1,024), so the raise is meant for a stretch of work that starts none, and the
// original limit is put back when the object goes. Raising never fails the caller: a limit that
// cannot be raised stays as it was, and limit() says what there is.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace vandrel::local {

class RaisedDescriptorLimit {
 public:
  // Raises the soft limit to `wanted`, or to the hard limit when that is lower; a soft limit
  // already at `wanted` or above is left alone.
  explicit RaisedDescriptorLimit(std::size_t wanted);
  ~RaisedDescriptorLimit();
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;

  // The soft limit while the object lives.
  std::size_t limit() const { return limit_; }

 private:
  rlimit original_{};
  bool raised_ = false;
  std::size_t limit_ = 0;
};

}  // namespace vandrel::local
