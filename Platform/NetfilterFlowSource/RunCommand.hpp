#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry {

// Runs a program found on the search path with `arguments` (the program's name first), writes
// `input` to its standard input and waits for it; an error text with what it wrote when it
// cannot start or ends in failure. No shell is involved.
std::optional<std::string> runCommand(const std::vector<std::string>& arguments,
                                      std::string_view input);

}  // namespace vantry
