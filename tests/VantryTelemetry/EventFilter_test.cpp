/*
 * Checks which analytics events may leave and with which properties. The catalogue maps an event
 * name to its allowed keys, and a key to its allowed texts; filteredEvent looks an event up there
 * and returns nothing for an unknown name, or the event with its unlisted properties removed. The
 * product's own events must come through whole.
 */
#include "VantryTelemetry/EventFilter.hpp"

#include <gtest/gtest.h>

#include "VantryTelemetry/EventCatalogue.hpp"
#include "VantryTelemetry/ProductEvent.hpp"

namespace vantry {
namespace {

using json = nlohmann::json;

TEST(EventCatalogue, HoldsEveryEventWithItsKeysAndTexts) {
  const auto& catalogue = eventCatalogue();
  // These sizes mirror the ProductEvent cases: four events with a payload and nine without make
  // 13. A new case or payload value has to be added on both sides.
  EXPECT_EQ(catalogue.size(), 13u);
  EXPECT_EQ(catalogue.at("filter_activation").at("status"),
            (std::set<std::string>{"activated", "needs_approval", "needs_reboot", "failed"}));
  EXPECT_TRUE(catalogue.at("app_launched").empty());
  EXPECT_EQ(catalogue.at("unlock_failed").at("reason").size(), 11u);
  EXPECT_EQ(catalogue.at("lock_failed").at("reason").size(), 10u);
  EXPECT_EQ(catalogue.at("pairing_finished").at("outcome").size(), 10u);
}

TEST(EventFilter, EveryProductEventPassesUnchanged) {
  for (const auto& event : ProductEvent::allEvents()) {
    json properties(event.properties());
    auto kept = filteredEvent({std::string(event.name()), properties});
    ASSERT_TRUE(kept) << event.name();
    EXPECT_EQ(kept->properties, properties) << event.name();
  }
}

TEST(EventFilter, DropsEventsOutsideTheCatalogue) {
  // Names are matched exactly: a trailing space or newline, or another case, makes an event
  // unknown.
  for (const char* name : {"Application Opened", "$screen", "$feature_flag_called", "$identify",
                           "unlock_failed ", "UNLOCK_FAILED", "", "app_launched\n"}) {
    EXPECT_FALSE(filteredEvent({name, json::object()})) << name;
  }
}

TEST(EventFilter, KeepsOnlySystemKeysAndCatalogueTexts) {
  const json hostile = {
      // the client's own facts, any value
      {"$os", "Linux"},
      {"$process_person_profile", false},
      {"$session_id", "s"},
      {"$app_build", 12},
      // not in the vocabulary
      {"$device_name", "alices-laptop"},
      {"$set", {{"$os", "Linux"}}},
      {"$geoip_disable", true},
      {"$ip", "10.0.0.1"},
      {"path", "/Users/alice"},
      {"status", "activated"},  // a key of another event
      {"reason", "refused"},    // allowed for this event
  };
  auto kept = filteredEvent({"unlock_failed", hostile});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->event, "unlock_failed");
  // "activated" is a valid status, but for filter_activation, so it goes; "refused" stays because
  // unlock_failed lists it.
  EXPECT_EQ(kept->properties, (json{{"$os", "Linux"},
                                    {"$process_person_profile", false},
                                    {"$session_id", "s"},
                                    {"$app_build", 12},
                                    {"reason", "refused"}}));

  struct Row {
    const char* name;
    json properties;
  };
  // A bad value costs the property, not the event. The value must be a string equal to a listed
  // text, so numbers, arrays and null fail, and so does a listed text with more after it.
  const Row stripped[] = {
      {"app_launched", {{"reason", "refused"}}},
      {"unlock_failed", {{"reason", "unsupported"}}},  // a lock reason, not an unlock reason
      {"unlock_failed", {{"reason", "Refused"}}},
      {"unlock_failed", {{"reason", 3}}},
      {"unlock_failed", {{"reason", json::array({"refused"})}}},
      {"unlock_failed", {{"reason", nullptr}}},
      {"filter_activation", {{"status", true}}},
      {"pairing_finished", {{"outcome", "refused_locked /Users/alice"}}},
  };
  for (const auto& row : stripped) {
    auto result = filteredEvent({row.name, row.properties});
    ASSERT_TRUE(result) << row.name;
    EXPECT_EQ(result->properties, json::object()) << row.name << " " << row.properties.dump();
  }
}

}  // namespace
}  // namespace vantry
