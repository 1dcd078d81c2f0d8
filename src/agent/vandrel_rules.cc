/*
 * Stateless decisions on values already read. find_main_address holds the one set of checks on a
 * main record and gives its refusal as text; main_address throws that same text, so both forms
 * accept the same records.
 */
#include "agent/vandrel_rules.h"

#include <algorithm>
#include <stdexcept>

#include "base/safe_text.h"
#include "base/utf8.h"

namespace vandrel::agent {

std::array<ConfiguredVandrel, 2> configured_vandrels(const local::VandrelAddresses& addresses) {
  return {ConfiguredVandrel{"vandrel", addresses.ip, addresses.port},
          ConfiguredVandrel{"second vandrel", addresses.second_ip, addresses.second_port}};
}

// A port text of exactly two quote characters rules the vandrel out; one with no characters does
// not.
bool to_be_asked(const ConfiguredVandrel& vandrel) { return !vandrel.ip.empty() && vandrel.port != "\"\""; }

std::optional<MainAddress> find_main_address(const link::Value& record, std::string* why) {
  const auto missing = [why](const char* what) -> std::optional<MainAddress> {
    if (why != nullptr) *why = what;
    return std::nullopt;
  };
  const auto* map = record.get_if<link::Map>();
  if (map == nullptr) return missing("main vandrel record is not a map");
  const link::Value* ip = map->find("IP");
  if (ip == nullptr) return missing("main vandrel record has no IP");
  const link::Value* port = map->find("PORT");
  if (port == nullptr) return missing("main vandrel record has no PORT");
  const auto* host = ip->get_if<std::string>();
  if (host == nullptr) return missing("main vandrel IP is not text");
  // The host is copied, the port is not. PORT's type goes unchecked, so text and number both pass.
  return MainAddress{*host, port};
}

MainAddress main_address(const link::Value& record) {
  std::string why;
  std::optional<MainAddress> address = find_main_address(record, &why);
  if (!address) throw std::runtime_error(why);
  return *address;
}

[[gnu::hot]] void require_patch_time(const std::string& text, std::string_view what) {
  base::require_utf8(text, what);
  // all_of holds for an empty range, hence the separate empty test. "+5" and " 5" are refused,
  // "007" passes.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::runtime_error(std::string(what) + " is not a whole number in decimal digits: " +
                             base::quote_for_message(text));
  }
}

bool expires_soon(std::int64_t seconds_left) {
  // 30 days are 2,592,000 seconds: exactly that many left is not yet soon, 2,591,999 is, and so is
  // a negative count.
  return seconds_left < std::chrono::seconds(kExpiryWarningPeriod).count();
}

}  // namespace vandrel::agent
