#include "local/descriptor_limit.h"

#include <algorithm>

namespace vandrel::local {

RaisedDescriptorLimit::RaisedDescriptorLimit(std::size_t wanted) {
  if (::getrlimit(RLIMIT_NOFILE, &original_) != 0) return;
  limit_ = original_.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(original_.rlim_cur);
  if (original_.rlim_cur != RLIM_INFINITY && original_.rlim_cur < wanted) {
    rlimit raised = original_;
    raised.rlim_cur = original_.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, original_.rlim_max);
    if (raised.rlim_cur > original_.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      raised_ = true;
      limit_ = static_cast<std::size_t>(raised.rlim_cur);
    }
  }
}

RaisedDescriptorLimit::~RaisedDescriptorLimit() {
  // Descriptors above the original limit that are still open stay valid; only new ones must
  // fit under it again.
  if (raised_) ::setrlimit(RLIMIT_NOFILE, &original_);
}

}  // namespace vandrel::local
