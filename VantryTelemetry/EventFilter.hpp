#pragma once

#include <optional>

#include "Platform/Analytics/AnalyticsClient.hpp"

namespace vantry {

// Lets only the product vocabulary leave the machine: drops an event whose name the catalogue
// does not know, and keeps of its properties only the kept system keys (any value) and the
// catalogue's keys for that name with one of their texts.
[[nodiscard]] std::optional<AnalyticsEvent> filteredEvent(AnalyticsEvent event);

}  // namespace vantry
