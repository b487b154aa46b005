#pragma once

#include <cstdint>
#include <vector>

namespace vantry {

// An owned byte string, as it travels between the Mac, the relay and the phone.
using Bytes = std::vector<std::uint8_t>;

}  // namespace vantry
