#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/vantryctl/DoctorCheck.hpp"

namespace vantry {

// Opens a TCP connection to the relay and closes it again: the error text, empty when the
// connection was made within `timeout`. A host name is resolved by the system's resolver, which
// cannot be interrupted: a resolver that hangs holds the answer back until it gives up.
std::string tcpConnectError(const std::string& host, std::uint16_t port,
                            std::chrono::milliseconds timeout);

// Whether the configured relay (the application's relay base URL setting, empty for none)
// can be reached.
Check relayCheck(const std::string& relayBaseURL, std::chrono::milliseconds timeout);

}  // namespace vantry
