/*
 * Looks the event's name up in the catalogue, then rebuilds its properties from an empty object,
 * so whatever matches no rule is left out.
 */
#include "VantryTelemetry/EventFilter.hpp"

#include "VantryTelemetry/EventCatalogue.hpp"

namespace vantry {

std::optional<AnalyticsEvent> filteredEvent(AnalyticsEvent event) {
  const auto& catalogue = eventCatalogue();
  auto known = catalogue.find(event.event);
  if (known == catalogue.end()) return std::nullopt;
  const auto& allowed = known->second;
  const auto& systemKeys = keptSystemKeys();

  nlohmann::json kept = nlohmann::json::object();
  if (event.properties.is_object()) {
    for (const auto& [key, value] : event.properties.items()) {
      if (systemKeys.count(key) != 0) {
        kept[key] = value;
        continue;
      }
      auto texts = allowed.find(key);
      // The string check must come first, because get_ref throws on a value of another type.
      if (texts != allowed.end() && value.is_string() &&
          texts->second.count(value.get_ref<const std::string&>()) != 0) {
        kept[key] = value;
      }
    }
  }
  // Properties that were not an object become an empty one; the event itself still passes.
  event.properties = std::move(kept);
  return event;
}

}  // namespace vantry
