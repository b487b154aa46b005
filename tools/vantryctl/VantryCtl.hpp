#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace vantry {

// Exit statuses of vantryctl.
enum class CtlStatus { success = 0, storeUnreadable = 1, badArguments = 2 };

// The diagnostics tool: reads (and for `filter on|off` writes) the filter configuration store in
// `storeDirectory`. Each answer is one line on `out`; faults are one line on `err`.
CtlStatus runVantryCtl(const std::vector<std::string>& arguments,
                       const std::filesystem::path& storeDirectory, std::istream& in,
                       std::ostream& out, std::ostream& err);

// The text of `vantryctl --help`, which documents every answer.
const std::string& vantryCtlUsage();

}  // namespace vantry
