#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantry {

struct CommandResult {
  int exitStatus;      // -1 when ended by a signal
  std::string output;  // standard output
};

// Runs a program found on PATH with these arguments, no shell between, standard input and
// error on /dev/null, and waits for it; nothing when it cannot be started.
std::optional<CommandResult> commandOutput(const std::vector<std::string>& arguments);

using CommandRunner = std::function<std::optional<CommandResult>(const std::vector<std::string>&)>;

}  // namespace vantry
