#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "tests/Platform/TemporaryDirectory.hpp"

namespace vantry {

// The VantryFilter program, as the system service runs it, judging every new connection of the
// calling thread's network namespace through the netfilter queue. Its store says locked, with
// agents blocked, so every new flow to port 443 is peeked. Stopping it removes its rules.
class FilterProcess {
 public:
  // Started once its rules are loaded; an error text when it cannot be (not root, or the kernel
  // lacks the queue target).
  static std::variant<std::unique_ptr<FilterProcess>, std::string> start();
  FilterProcess(const FilterProcess&) = delete;
  FilterProcess& operator=(const FilterProcess&) = delete;
  ~FilterProcess();

  struct Work {
    std::chrono::nanoseconds cpu{};  // user and system time of all its threads
    // Its own code's share, to clock ticks. The rest is the kernel's, which on a veth pair
    // includes passing each released packet through both network stacks.
    std::chrono::nanoseconds user{};
    std::uint64_t queuedPackets = 0;
  };
  Work work() const;
  // Puts in `run`'s counters what the filter did since `before`, for the run's iterations: its
  // CPU time and user time per 1,000 of them (ms) and the packets queued to it per iteration.
  void count(benchmark::State& run, Work before) const;

 private:
  FilterProcess() = default;

  TemporaryDirectory store_;
  pid_t pid_ = -1;
  std::thread logReader_;  // reads its log to the end, so that it never waits to write it
};

// Runs `measure` (the benchmark's loop) with the filter started for it where `filtered`, else
// with no filter, labels the run so and counts the CPU time of the benchmark's own process
// (clients and servers) per 1,000 iterations (ms) and the filter's work; skips the run where
// the filter cannot start. For runs on several threads, from each of them.
void measureFiltered(benchmark::State& run, bool filtered, const std::function<void()>& measure);

}  // namespace vantry
