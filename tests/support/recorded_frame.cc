/*
 * Splits the recorded bytes at the fixed header size, decoding the front for the action and
 * returning the rest as payload.
 */
#include "support/recorded_frame.h"

#include "link/frame.h"

namespace vandrel::testing {

std::string RecordedFrame::action() const {
  return link::decode_frame_header(std::string_view(bytes).substr(0, link::kFrameHeaderSize)).action;
}

std::string RecordedFrame::payload() const { return bytes.substr(link::kFrameHeaderSize); }

}  // namespace vandrel::testing
