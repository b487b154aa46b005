#include "tools/vantryctl/CommandOutput.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Posix/UniqueFd.hpp"

extern char** environ;

namespace vantry {

namespace {
// More than any of the answers the doctor asks for.
constexpr std::size_t longestOutput = 1024 * 1024;
}  // namespace

std::optional<CommandResult> commandOutput(const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  if (arguments.empty() || ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);
  std::vector<char*> argv;
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own copy: the read below ends when the child's closes.
  writeEnd.reset();
  if (spawned != 0) {
    return std::nullopt;
  }
  CommandResult result{-1, {}};
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(readEnd.get(), buffer, sizeof buffer)) != 0) {
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      break;
    }
    // Read on past the limit, so that the child never blocks on a full pipe.
    if (result.output.size() < longestOutput) {
      result.output.append(buffer, static_cast<std::size_t>(count));
    }
  }
  // A child still writing (after a failed read) gets EPIPE rather than waiting on us forever.
  readEnd.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace vantry
