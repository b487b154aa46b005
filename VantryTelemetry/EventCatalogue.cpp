/*
 * Builds the catalogue by walking every product event, so a new event is allowed as soon as that
 * list holds it. Both tables are function statics, made on first use and then shared.
 */
#include "VantryTelemetry/EventCatalogue.hpp"

#include "VantryTelemetry/ProductEvent.hpp"

namespace vantry {

const EventCatalogue& eventCatalogue() {
  static const EventCatalogue catalogue = [] {
    EventCatalogue built;
    for (const auto& event : ProductEvent::allEvents()) {
      // Events with one name merge here: the 11 unlock_failed events give one entry whose "reason"
      // holds 11 texts, while a plain event gets an entry without keys.
      auto& keys = built[std::string(event.name())];
      for (const auto& [key, value] : event.properties()) keys[key].insert(value);
    }
    return built;
  }();
  return catalogue;
}

const std::set<std::string, std::less<>>& keptSystemKeys() {
  static const std::set<std::string, std::less<>> keys{
      "$os",          "$os_name",     "$os_version",
      "$app_version", "$app_build",   "$lib",
      "$lib_version", "$device_type", "$process_person_profile",
      "$session_id",
  };
  return keys;
}

}  // namespace vantry
