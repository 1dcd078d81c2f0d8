// Finding the main vandrel: ask the configured vandrels in order, keep the first answer.

#include <optional>
#include <stdexcept>

#include "agent/render.h"
#include "agent/vandrel_agent.h"
#include "link/connection.h"
#include "link/frame.h"
#include "link/payload_decoder.h"
#include "link/port.h"

namespace vandrel::agent {

namespace {

link::Value address_entry(const std::string& ip, const std::string& port) {
  return link::Map{{link::MapEntry{std::string("IP"), ip}, link::MapEntry{std::string("PORT"), port}}};
}

// An entry is passed over when it has no address, or when its port line held an empty text in
// double quotes.
bool to_be_asked(const std::string& ip, const std::string& port) { return !ip.empty() && port != "\"\""; }

}  // namespace

void VandrelAgent::connect_vandrel() {
  // Closed on every way out, the failures included.
  std::optional<link::Connection> connection;
  try {
    const local::VandrelAddresses addresses = read_vandrel_addresses();
    const std::pair<const std::string&, const std::string&> entries[] = {
        {addresses.ip, addresses.port},
        {addresses.second_ip, addresses.second_port},
    };
    logger.info("get settings vandrel ip: " +
                render(link::List{address_entry(addresses.ip, addresses.port),
                                  address_entry(addresses.second_ip, addresses.second_port)}));

    for (const auto& [ip, port] : entries) {
      if (!to_be_asked(ip, port)) continue;
      const std::uint16_t port_number = link::convert_port(link::Value(port));
      connection.emplace(link::create_socket_client(ip, port_number, TARVEX_DIR, env_.link));
      note_certificates(*connection);
      link::send_msg(*connection, "get_main_vandrel", "");
      const std::optional<link::ReceivedFrame> reply = link::recv_msg(*connection);
      connection.reset();
      if (!reply) {
        throw std::runtime_error("vandrel " + ip + ":" + port + " closed the connection without a reply");
      }
      // An empty or cut-short payload means this vandrel names no main vandrel: ask the next.
      if (reply->payload && !reply->payload->empty()) {
        main_vandrel = link::decode_payload(*reply->payload);
        break;
      }
    }

    const auto* text = main_vandrel.get_if<std::string>();
    logger.info("get main vandrel: " + (text != nullptr ? render_bare_text(*text) : render(main_vandrel)));
  } catch (const std::exception& failure) {
    connection.reset();
    report_error(std::string("connect vandrel error: ") + failure.what());
  }
}

}  // namespace vandrel::agent
