// Finding the main vandrel: ask the configured vandrels in order, keep the first answer.

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

#include "agent/render.h"
#include "agent/vandrel_agent.h"
#include "agent/vandrel_rules.h"
#include "link/frame.h"
#include "link/payload_decoder.h"
#include "link/port.h"

namespace vandrel::agent {

namespace {

link::Value address_entry(const ConfiguredVandrel& vandrel) {
  return link::Map{{link::MapEntry{std::string("IP"), vandrel.ip}, link::MapEntry{std::string("PORT"), vandrel.port}}};
}

}  // namespace

void VandrelAgent::connect_vandrel() {
  // Closed on every way out, the failures included.
  std::unique_ptr<link::Link> connection;
  try {
    const std::array<ConfiguredVandrel, 2> vandrels = configured_vandrels(read_vandrel_addresses());
    logger.info("get settings vandrel ip: " +
                render(link::List{address_entry(vandrels[0]), address_entry(vandrels[1])}));

    for (const ConfiguredVandrel& vandrel : vandrels) {
      if (!to_be_asked(vandrel)) continue;
      const std::uint16_t port_number = link::convert_port(link::Value(vandrel.port));
      connection = open_link(vandrel.ip, link::make_integer(port_number));
      note_certificates(*connection);
      link::send_msg(*connection, "get_main_vandrel", "");
      const std::optional<link::ReceivedFrame> reply = link::recv_msg(*connection);
      connection.reset();
      if (!reply) {
        throw std::runtime_error("vandrel " + vandrel.ip + ":" + vandrel.port +
                                 " closed the connection without a reply");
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
