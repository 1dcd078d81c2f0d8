// Finding the main vandrel: ask the configured vandrels in order, keep the first answer.
//
// A vandrel that cannot be asked (its port, its connection, its certificate, its reply) is logged
// and passed over for the next one, so that a first vandrel that is down does not hide the second;
// only a settings file that cannot be read ends discovery before any vandrel is asked.

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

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

std::optional<link::Value> VandrelAgent::ask_for_main_vandrel(const ConfiguredVandrel& vandrel) {
  const std::uint16_t port_number = link::convert_port(link::Value(vandrel.port));
  std::optional<link::ReceivedFrame> reply;
  {
    // Closed before the answer is judged, and on every failure before the next vandrel is dialled.
    const std::unique_ptr<link::Link> connection = open_link(vandrel.ip, link::make_integer(port_number));
    note_certificates(*connection);
    link::send_msg(*connection, "get_main_vandrel", "");
    reply = link::recv_msg(*connection);
  }
  if (!reply) {
    throw std::runtime_error("vandrel " + vandrel.ip + ":" + vandrel.port + " closed the connection without a reply");
  }
  // An empty or cut-short payload means this vandrel names no main vandrel: ask the next.
  if (!reply->payload || reply->payload->empty()) return std::nullopt;
  return link::decode_payload(*reply->payload);
}

void VandrelAgent::connect_vandrel() {
  std::optional<std::array<ConfiguredVandrel, 2>> vandrels;
  try {
    vandrels = configured_vandrels(read_vandrel_addresses());
    logger.info("get settings vandrel ip: " +
                render(link::List{address_entry((*vandrels)[0]), address_entry((*vandrels)[1])}));
  } catch (const std::exception& failure) {
    report_error(std::string("connect vandrel error: ") + failure.what());
    return;
  }

  for (const ConfiguredVandrel& vandrel : *vandrels) {
    if (!to_be_asked(vandrel)) continue;
    try {
      if (std::optional<link::Value> record = ask_for_main_vandrel(vandrel)) {
        main_vandrel = std::move(*record);
        break;
      }
    } catch (const std::exception& failure) {
      report_error(std::string("connect vandrel error: ") + failure.what());
    }
  }

  const auto* text = main_vandrel.get_if<std::string>();
  logger.info("get main vandrel: " + (text != nullptr ? render_bare_text(*text) : render(main_vandrel)));
}

}  // namespace vandrel::agent
