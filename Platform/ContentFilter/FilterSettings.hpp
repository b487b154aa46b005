#pragma once

namespace vantry {

// What the system does with a flow that no rule matches. The numbers are the system's own.
enum class FilterAction : int {
  invalid = 0,
  allow = 1,
  drop = 2,
  remediate = 3,
  filterData = 4,  // hand the flow to the provider
};

// Settings a provider applies to the system's filtering. Host-name rules are not offered: the
// provider sees every flow under `filterData` and judges it itself.
struct FilterSettings {
  FilterAction defaultAction = FilterAction::filterData;
  bool operator==(const FilterSettings&) const = default;
};

}  // namespace vantry
