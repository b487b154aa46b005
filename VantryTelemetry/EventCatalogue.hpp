#pragma once

#include <map>
#include <set>
#include <string>

namespace vantry {

// For each event name, every property key the event can carry with every text that key can
// take; built once from the full list of product events.
using EventCatalogue =
    std::map<std::string, std::map<std::string, std::set<std::string>>, std::less<>>;

const EventCatalogue& eventCatalogue();

// The analytics client's own property keys, which pass with any value.
const std::set<std::string, std::less<>>& keptSystemKeys();

}  // namespace vantry
