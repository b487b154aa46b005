#pragma once

namespace vantry {

// The systemd unit that runs the filter: the computer's service the package installs, and the
// user service of the same name where the application runs the filter for one user.
inline constexpr const char* filterServiceName = "vantryfilter.service";

}  // namespace vantry
