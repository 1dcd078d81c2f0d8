// One sync run against the main vandrel.

#include <stdexcept>

#include "agent/vandrel_agent.h"

namespace vandrel::agent {

namespace {

struct MainAddress {
  const link::Value* ip;
  const link::Value* port;
};

// The IP and PORT entries of the main record; a record without them cannot be connected to.
MainAddress main_address(const link::Value& main_vandrel) {
  const auto* record = main_vandrel.get_if<link::Map>();
  if (record == nullptr) throw std::runtime_error("main vandrel record is not a map");
  const link::Value* ip = record->find("IP");
  if (ip == nullptr) throw std::runtime_error("main vandrel record has no IP");
  const link::Value* port = record->find("PORT");
  if (port == nullptr) throw std::runtime_error("main vandrel record has no PORT");
  return {ip, port};
}

}  // namespace

void VandrelAgent::thread_sync_file() {
  [[maybe_unused]] const MainAddress address = main_address(main_vandrel);
  throw std::runtime_error("sync run is not available in this build");
}

}  // namespace vandrel::agent
