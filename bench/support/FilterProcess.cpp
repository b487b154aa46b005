#include "bench/support/FilterProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/NetfilterFlowSource/NetfilterFlowSource.hpp"
#include "Platform/Posix/UniqueFd.hpp"
#include "VantryCore/StateRecord.hpp"

extern char** environ;

namespace vantry {
namespace {

constexpr std::string_view loaded = "netfilter rules loaded";

// The packets the kernel handed to the flow queues of this network namespace so far (all but the
// answers queue): the sum of the last packet ids they gave out.
std::uint64_t queuedPackets() {
  const auto answers = FlowQueues{NetfilterFlowSource::Settings{}.queueNumber}.answers();
  std::ifstream file("/proc/thread-self/net/netfilter/nfnetlink_queue");
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::uint64_t queue = 0, portId = 0, waiting = 0, copyMode = 0, copyRange = 0, dropped = 0,
                  userDropped = 0, lastId = 0;
    if (fields >> queue >> portId >> waiting >> copyMode >> copyRange >> dropped >> userDropped >>
            lastId &&
        queue != answers) {
      total += lastId;
    }
  }
  return total;
}

// The user time of process `pid` so far, to clock ticks.
std::chrono::nanoseconds userTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  // The fields after the command name, which ends with the last parenthesis: utime is the 12th.
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int index = 0; index < 12 && fields >> field; ++index) {
  }
  const auto ticks = field.empty() ? 0 : std::stoll(field);
  return std::chrono::nanoseconds(ticks * 1'000'000'000 / sysconf(_SC_CLK_TCK));
}

// The CPU time of this process (the clients and servers) so far.
std::chrono::nanoseconds ownCpuTime() {
  timespec time{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

// The last line of a log, for a skip message.
std::string lastLine(std::string log) {
  while (!log.empty() && log.back() == '\n') {
    log.pop_back();
  }
  return log.substr(log.rfind('\n') + 1);
}

}  // namespace

std::variant<std::unique_ptr<FilterProcess>, std::string> FilterProcess::start() {
  std::unique_ptr<FilterProcess> process(new FilterProcess);
  const VantryState state(Lock::locked(0.0, std::nullopt), Blocklist::defaults(), true);
  ConfigurationFile(process->store_.path())
      .write({FilterProviderConfiguration{true, false, "com.korvane.vantrykey.filter",
                                          StateRecord::writing(state, std::nullopt)},
              "Vantrykey", true});
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return "no pipe for the filter's log";
  }
  UniqueFd log(ends[0]);
  UniqueFd filterLog(ends[1]);
  std::vector<std::string> environment = {"VANTRY_STORE_DIR=" + process->store_.path().string(),
                                          "VANTRY_LOG=stderr"};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    environment.emplace_back(*variable);
  }
  std::vector<char*> environmentPointers;
  for (auto& variable : environment) {
    environmentPointers.push_back(variable.data());
  }
  environmentPointers.push_back(nullptr);
  std::string program = VANTRY_FILTER_PROGRAM;
  std::string option = "--flow-source", source = "netfilter";
  char* arguments[] = {program.data(), option.data(), source.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, filterLog.get(), STDERR_FILENO);
  const int spawned = posix_spawn(&process->pid_, program.c_str(), &actions, nullptr, arguments,
                                  environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  filterLog.reset();  // the log ends when the filter's copy closes
  if (spawned != 0) {
    process->pid_ = -1;
    return "cannot start " + program;
  }
  std::string text;
  char buffer[4096];
  while (text.find(loaded) == std::string::npos) {
    const ssize_t count = read(log.get(), buffer, sizeof buffer);
    if (count <= 0) {
      log.reset();
      waitpid(process->pid_, nullptr, 0);
      process->pid_ = -1;
      return "the filter did not start: " + lastLine(text);
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  process->logReader_ = std::thread([log = std::move(log)] {
    char rest[4096];
    while (read(log.get(), rest, sizeof rest) > 0) {
    }
  });
  return process;
}

FilterProcess::~FilterProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (logReader_.joinable()) {
    logReader_.join();
  }
}

FilterProcess::Work FilterProcess::work() const {
  clockid_t clock;
  timespec time{};
  if (clock_getcpuclockid(pid_, &clock) == 0) {
    clock_gettime(clock, &time);
  }
  return {std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec),
          userTime(pid_), queuedPackets()};
}

void FilterProcess::count(benchmark::State& run, Work before) const {
  const Work now = work();
  // Averaged over the iterations of all the run's threads.
  run.counters["filterCpuMsPer1000"] = benchmark::Counter(
      std::chrono::duration<double, std::milli>(now.cpu - before.cpu).count() * 1000,
      benchmark::Counter::kAvgIterations);
  run.counters["filterUserMsPer1000"] = benchmark::Counter(
      std::chrono::duration<double, std::milli>(now.user - before.user).count() * 1000,
      benchmark::Counter::kAvgIterations);
  run.counters["queuedPerIteration"] =
      benchmark::Counter(static_cast<double>(now.queuedPackets - before.queuedPackets),
                         benchmark::Counter::kAvgIterations);
}

void measureFiltered(benchmark::State& run, bool filtered, const std::function<void()>& measure) {
  run.SetLabel(filtered ? "through the netfilter queue" : "no filter");
  // One filter for all the run's threads: the first starts it before the loop and stops it after,
  // and the loop begins and ends on all threads at once.
  static std::unique_ptr<FilterProcess> filter;
  FilterProcess::Work before;
  if (run.thread_index() == 0 && filtered) {
    auto started = FilterProcess::start();
    if (auto* error = std::get_if<std::string>(&started)) {
      run.SkipWithError(error->c_str());
      return;
    }
    filter = std::move(std::get<std::unique_ptr<FilterProcess>>(started));
    before = filter->work();
  }
  const auto ownBefore = ownCpuTime();
  measure();
  if (run.thread_index() == 0) {
    // CPU time leaves out what a busy host's other guests take, which real time does not.
    run.counters["benchCpuMsPer1000"] = benchmark::Counter(
        std::chrono::duration<double, std::milli>(ownCpuTime() - ownBefore).count() * 1000,
        benchmark::Counter::kAvgIterations);
    if (filter) {
      filter->count(run, before);
      filter.reset();
    }
  }
}

}  // namespace vantry
