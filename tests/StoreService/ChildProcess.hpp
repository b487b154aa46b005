#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Posix/UniqueFd.hpp"

extern char** environ;

namespace vantry {

// A program run in a process of its own, its standard output and error collected.
class ChildProcess {
 public:
  struct Finished {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
  };

  // `environment` entries ("NAME=value") come on top of this process's environment.
  ChildProcess(std::vector<std::string> arguments, const std::filesystem::path& errFile,
               std::vector<std::string> environment = {})
      : errFile_(errFile) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      return;
    }
    outFd_.reset(pipeFds[0]);
    const UniqueFd childEnd(pipeFds[1]);  // the child's stdout: closed here once it holds it
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) {
      envp.push_back(*entry);
    }
    for (auto& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // One not waited for is killed, so that a failed test does not wait for it forever.
  ~ChildProcess() {
    kill(SIGKILL);
    wait();
  }

  // Waits for the next line of its output; none once the output has ended. The line stays in
  // the output that `wait` gives.
  std::optional<std::string> readLine() {
    while (true) {
      if (const auto end = finished_.out.find('\n', lineStart_); end != std::string::npos) {
        auto line = finished_.out.substr(lineStart_, end - lineStart_);
        lineStart_ = end + 1;
        return line;
      }
      if (!readSome()) {
        return std::nullopt;
      }
    }
  }

  pid_t pid() const { return pid_; }

  void kill(int signal) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
    }
  }

  // Reads its output to the end and waits for its exit.
  Finished wait() {
    while (readSome()) {
    }
    outFd_.reset();
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
        finished_.exitCode = WEXITSTATUS(status);
      }
      pid_ = -1;
      if (auto* file = std::fopen(errFile_.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
          finished_.err.append(buffer, got);
        }
        std::fclose(file);
      }
    }
    return finished_;
  }

 private:
  bool readSome() {
    char buffer[4096];
    const auto got = outFd_ ? ::read(outFd_.get(), buffer, sizeof(buffer)) : 0;
    if (got <= 0) {
      return false;
    }
    finished_.out.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  std::filesystem::path errFile_;
  std::size_t lineStart_ = 0;
  pid_t pid_ = -1;
  UniqueFd outFd_;
  Finished finished_;
};

// Runs the program to its end.
inline ChildProcess::Finished run(std::vector<std::string> arguments,
                                  const std::filesystem::path& errFile,
                                  std::vector<std::string> environment = {}) {
  return ChildProcess(std::move(arguments), errFile, std::move(environment)).wait();
}

}  // namespace vantry
