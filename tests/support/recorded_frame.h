// One frame a test vandrel read, as it came.
#pragma once

#include <string>

namespace vandrel::testing {

struct RecordedFrame {
  int connection = 0;  // 0 for the first connection
  std::string bytes;   // the 24 header bytes, then the payload

  std::string action() const;  // as recv_msg would read it
  std::string payload() const;
};

}  // namespace vandrel::testing
