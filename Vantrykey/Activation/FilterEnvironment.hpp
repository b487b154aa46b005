#pragma once

namespace vantry {

// The entries of a filter's environment by which the application knows a filter it started:
// the application's version, and the application instance it belongs to.
inline constexpr auto filterVersionEntry = "VANTRY_FILTER_VERSION=";
inline constexpr auto filterOwnerEntry = "VANTRY_FILTER_OWNER=";

}  // namespace vantry
