#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "tools/vantryctl/Doctor.hpp"

namespace vantry {

// Exit statuses of vantryctl.
enum class CtlStatus { success = 0, storeUnreadable = 1, checksFailed = 1, badArguments = 2 };

// The diagnostics tool: reads (and for `filter on|off` writes) the filter configuration store in
// the machine's store directory, and `doctor` checks the machine. Each answer is one line on
// `out`; faults are one line on `err`.
CtlStatus runVantryCtl(const std::vector<std::string>& arguments, const DoctorSystem& machine,
                       std::istream& in, std::ostream& out, std::ostream& err);

// The text of `vantryctl --help`, which documents every answer.
const std::string& vantryCtlUsage();

}  // namespace vantry
