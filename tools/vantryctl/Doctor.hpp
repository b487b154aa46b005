#pragma once

#include <vector>

#include "tools/vantryctl/DoctorCheck.hpp"
#include "tools/vantryctl/DoctorSystem.hpp"

namespace vantry {

// Every check, in the order they are shown.
std::vector<Check> doctorChecks(const DoctorSystem& system);

}  // namespace vantry
