#include "local/service_manager.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace vandrel::local {

void notify_service_manager(std::string_view message) {
  const std::string text(message);
  // 0: NOTIFY_SOCKET stays set, for every later message.
  [[maybe_unused]] const int sent = ::sd_notify(0, text.c_str());
}

}  // namespace vandrel::local
