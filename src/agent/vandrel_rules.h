// The rules by which the agent chooses, reaches and trusts its vandrels, shared by the agent and
// the installation check so that "--check" judges exactly as the agent acts: which configured
// vandrels discovery asks and in which order, where a main record says the main vandrel is, and
// from when a certificate's expiry is worth a warning.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/decoded_value.h"
#include "local/settings_file.h"

namespace vandrel::agent {

// A vandrel as the settings file names it.
struct ConfiguredVandrel {
  const char* label;  // "vandrel" or "second vandrel"
  std::string ip;
  std::string port;  // the port line's value, as text
};

// The two configured vandrels in the order discovery asks them.
std::array<ConfiguredVandrel, 2> configured_vandrels(const local::VandrelAddresses& addresses);

// Whether discovery asks a configured vandrel: it has an address, and its port line did not hold
// an empty text in double quotes. The others are passed over.
bool to_be_asked(const ConfiguredVandrel& vandrel);

// Where a main record says the main vandrel is: its IP text and its PORT as given.
struct MainAddress {
  std::string host;
  const link::Value* port;  // points into the record
};

// The address of a main record: a map holding an IP text and a PORT. Without one, nullopt, and
// `why` (when given) says what is missing, e.g. "main vandrel record has no IP". The address
// points into `record`, which must outlive it.
std::optional<MainAddress> find_main_address(const link::Value& record, std::string* why = nullptr);
std::optional<MainAddress> find_main_address(link::Value&& record, std::string* why = nullptr) = delete;
// The same, throwing std::runtime_error with that text when the record gives no address.
MainAddress main_address(const link::Value& record);
MainAddress main_address(link::Value&& record) = delete;

// A patch time from the vandrel is a whole number in decimal digits: that is what the settings
// file holds and what the server reads back; anything else (which could change what the settings
// file, which the server executes, says) throws std::runtime_error beginning with `what`.
void require_patch_time(const std::string& text, std::string_view what);

// A certificate with less than this left before it expires is worth a warning: a daily error
// record from the agent, a warning from the check.
inline constexpr std::chrono::days kExpiryWarningPeriod{30};
bool expires_soon(std::int64_t seconds_left);

}  // namespace vandrel::agent
