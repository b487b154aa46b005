#include "Platform/NetfilterFlowSource/RunCommand.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Posix/UniqueFd.hpp"

extern char** environ;

namespace vantry {
namespace {

// One send may take only part of the bytes, so it repeats with the rest. An error other than an
// interrupted call ends it quietly.
void writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    // Not a pipe: a program that exits without reading must not end this process with SIGPIPE.
    const ssize_t written = send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string readAll(int descriptor) {
  std::string text;
  char chunk[4096];
  while (true) {
    const ssize_t count = read(descriptor, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(count));
  }
}

}  // namespace

std::optional<std::string> runCommand(const std::vector<std::string>& arguments,
                                      std::string_view input) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return fmt::format("{}: {}", arguments.front(), std::strerror(errno));
  }
  UniqueFd childInput(ends[0]);
  UniqueFd toChild(ends[1]);
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return fmt::format("{}: {}", arguments.front(), std::strerror(errno));
  }
  UniqueFd fromChild(ends[0]);
  UniqueFd childOutput(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childInput.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOutput.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOutput.get(), STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child's copies stay open, so that its output ends when the child does.
  childInput.reset();
  childOutput.reset();
  if (spawned != 0) {
    return fmt::format("{}: {}", arguments.front(), std::strerror(spawned));
  }
  // The input is a rule set of a few kilobytes: it fits the socket before anything is read.
  writeAll(toChild.get(), input);
  toChild.reset();  // the end of the input
  std::string output = readAll(fromChild.get());
  fromChild.reset();  // a child still writing after a failed read ends rather than waits
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return std::nullopt;
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
    output.pop_back();
  }
  return fmt::format("{} failed ({}): {}", arguments.front(),
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
}

}  // namespace vantry
