// The rules the agent and the installation check share: which configured vandrels are asked, what
// a main record must hold to be reached, from when a certificate's expiry is warned of.

#include "agent/vandrel_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vandrel::agent {
namespace {

using link::Map;
using link::MapEntry;
using link::Value;

TEST(VandrelRulesTest, TheFirstVandrelIsAskedFirstAndEntriesWithoutAnAddressArePassedOver) {
  const local::VandrelAddresses addresses{"10.0.0.5", "7000", "10.0.0.6", "7001"};
  const auto vandrels = configured_vandrels(addresses);
  EXPECT_STREQ(vandrels[0].label, "vandrel");
  EXPECT_EQ(vandrels[0].ip, "10.0.0.5");
  EXPECT_EQ(vandrels[0].port, "7000");
  EXPECT_STREQ(vandrels[1].label, "second vandrel");
  EXPECT_EQ(vandrels[1].ip, "10.0.0.6");
  EXPECT_EQ(vandrels[1].port, "7001");

  struct Case {
    std::string ip;
    std::string port;
    bool asked;
  };
  const Case cases[] = {
      {"10.0.0.5", "7000", true},
      {"", "7000", false},           // no address
      {"10.0.0.5", "\"\"", false},   // a port line holding an empty text in double quotes
      {"10.0.0.5", "", true},        // no port line: asked, and its port fails
      {"10.0.0.5", "seven", true},   // asked, and its port fails
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_be_asked(ConfiguredVandrel{"vandrel", c.ip, c.port}), c.asked) << c.ip << " " << c.port;
  }
}

TEST(VandrelRulesTest, AMainRecordIsReachedThroughItsIpTextAndItsPort) {
  const auto entry = [](std::string key, Value value) { return MapEntry{Value(std::move(key)), std::move(value)}; };
  struct Case {
    const char* name;
    Value record;
    std::string why;  // empty: the record gives an address
  };
  const Case cases[] = {
      {"IP and PORT", Map{{entry("IP", Value(std::string("10.0.0.5"))), entry("PORT", link::make_integer(7000))}}, ""},
      {"PORT first, more entries", Map{{entry("PORT", Value(std::string("7000"))), entry("X", Value(true)),
                                        entry("IP", Value(std::string("10.0.0.5")))}},
       ""},
      {"not a map", Value(std::string("10.0.0.5:7000")), "main vandrel record is not a map"},
      {"no IP", Map{{entry("PORT", link::make_integer(7000))}}, "main vandrel record has no IP"},
      {"no PORT", Map{{entry("IP", Value(std::string("10.0.0.5")))}}, "main vandrel record has no PORT"},
      {"IP not text", Map{{entry("IP", link::make_integer(1)), entry("PORT", link::make_integer(7000))}},
       "main vandrel IP is not text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const std::optional<MainAddress> address = find_main_address(c.record, &why);
    EXPECT_EQ(address.has_value(), c.why.empty());
    if (address) {
      EXPECT_EQ(address->host, "10.0.0.5");
      EXPECT_EQ(*address->port, *c.record.get_if<Map>()->find("PORT"));
      EXPECT_EQ(main_address(c.record).host, "10.0.0.5");
      continue;
    }
    EXPECT_EQ(why, c.why);
    try {
      main_address(c.record);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), c.why);
    }
  }
}

TEST(VandrelRulesTest, AnExpiryIsWarnedOfWithLessThanThirtyDaysLeft) {
  constexpr std::int64_t kThirtyDays = std::int64_t{30} * 24 * 60 * 60;
  EXPECT_FALSE(expires_soon(kThirtyDays + 1));
  EXPECT_FALSE(expires_soon(kThirtyDays));
  EXPECT_TRUE(expires_soon(kThirtyDays - 1));
  EXPECT_TRUE(expires_soon(0));
  EXPECT_TRUE(expires_soon(-1));  // expired
}

}  // namespace
}  // namespace vandrel::agent
