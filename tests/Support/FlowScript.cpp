/*
 * Replays connections from a source against the filter and records what it answered. Worker
 * threads take connections one at a time; each goes through newFlow and, if the verdict asks for
 * outbound data, through outboundData calls and perhaps outboundDataComplete. A trace belongs to
 * one worker until it joins the shared list, which is finally sorted into the order the source was
 * read.
 */
#include "tests/Support/FlowScript.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>

#include "VantryCore/Overloaded.hpp"

namespace vantry {
namespace {

// Verdicts carry signed counts; a negative one becomes 0 here instead of wrapping to a huge
// unsigned number.
std::uint64_t clampedCount(std::int64_t count) {
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

std::uint64_t outboundSize(const SourcedFlow& sourced) {
  std::uint64_t total = 0;
  for (const auto& write : sourced.outboundWrites) {
    total += write.size();
  }
  return total;
}

// Compares b with the room left above a, because the sum itself could wrap around and move an
// offset backwards.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void runOutbound(LiveFlows& system, const SourcedFlow& sourced, std::int64_t peekBytes,
                 FlowTrace& trace) {
  const FilterFlow& flow = *sourced.flow;
  Bytes stream;
  std::uint64_t offset = 0;  // every byte before it is passed
  std::uint64_t peek = clampedCount(peekBytes);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> shown;  // the range given last

  // Gives the system the bytes its last verdict asked to see, as far as they have been written;
  // true once the flow's inspection has ended.
  auto deliver = [&](bool writesEnded) -> bool {
    while (true) {
      const std::uint64_t asked = saturatingAdd(offset, peek);
      // With 10 bytes written, offset 4 and peek 20, asked is 24 and end is 10, so bytes 4 to 9
      // can be shown.
      const std::uint64_t end = std::min<std::uint64_t>(stream.size(), asked);
      // Either the peek is 0 or the offset has been passed beyond what is written; later writes
      // may still catch up with it.
      if (end <= offset) {
        return false;
      }
      // A second look from the same offset must show more than the last, which also keeps an
      // unchanging verdict from looping forever. After a look at 0 to 5, a request for 20 bytes
      // with 12 written waits, and the 12 are shown once writing has ended.
      if (shown && shown->first == offset &&
          (shown->second >= end || (end < asked && !writesEnded))) {
        return false;
      }
      const std::span<const std::uint8_t> bytes(stream.data() + offset, end - offset);
      const DataVerdict verdict = system.outboundData(flow, offset, bytes);
      trace.outboundCalls.push_back({offset, bytes.size(), verdict});
      shown = std::pair(offset, end);
      if (std::holds_alternative<DataVerdict::Allow>(verdict.value)) {
        trace.outcome = FlowTrace::Outcome::allowed;
        return true;
      }
      if (std::holds_alternative<DataVerdict::Drop>(verdict.value)) {
        trace.outcome = FlowTrace::Outcome::dropped;
        return true;
      }
      const auto& passAndPeek = std::get<DataVerdict::PassAndPeek>(verdict.value);
      // The filter may pass bytes that are not written yet, so the offset can run ahead of the
      // stream.
      offset = saturatingAdd(offset, clampedCount(passAndPeek.passBytes));
      peek = clampedCount(passAndPeek.peekBytes);
    }
  };

  bool ended = false;
  for (const auto& write : sourced.outboundWrites) {
    stream.insert(stream.end(), write.begin(), write.end());
    if ((ended = deliver(false))) {
      break;
    }
  }
  if (!ended) {
    // A last look for a request that was waiting for more bytes than will ever come.
    ended = deliver(true);
  }
  // Only a flow still undecided gets the closing call; if its sending side stays open, the outcome
  // remains open.
  if (!ended && sourced.closesOutbound) {
    trace.outboundCompleteVerdict = system.outboundDataComplete(flow);
    // Nothing is left to peek at after the close, so every verdict other than Drop counts as
    // allowed.
    trace.outcome = std::holds_alternative<DataVerdict::Drop>(trace.outboundCompleteVerdict->value)
                        ? FlowTrace::Outcome::dropped
                        : FlowTrace::Outcome::allowed;
  }
  // An allowed flow passes all its writes, including those never added to the stream because the
  // loop stopped early. Otherwise the offset is capped at what was written: offset 100 with 40
  // bytes written gives 40.
  trace.passedBytes = trace.outcome == FlowTrace::Outcome::allowed
                          ? outboundSize(sourced)
                          : std::min<std::uint64_t>(offset, stream.size());
}

FlowTrace runFlow(LiveFlows& system, const SourcedFlow& sourced) {
  FlowTrace trace;
  trace.identifier = sourced.flow->identifier;
  const std::uint64_t total = outboundSize(sourced);
  trace.newFlowVerdict = system.newFlow(*sourced.flow);
  std::visit(Overloaded{
                 [&](const NewFlowVerdict::Allow&) {
                   trace.outcome = FlowTrace::Outcome::allowed;
                   trace.passedBytes = total;
                 },
                 [&](const NewFlowVerdict::Drop&) { trace.outcome = FlowTrace::Outcome::dropped; },
                 [&](const NewFlowVerdict::FilterData& data) {
                   if (!data.filterOutbound) {
                     trace.outcome = FlowTrace::Outcome::allowed;
                     trace.passedBytes = total;
                     return;
                   }
                   runOutbound(system, sourced, data.peekOutboundBytes, trace);
                 },
             },
             trace.newFlowVerdict.value);
  return trace;
}

}  // namespace

std::vector<FlowTrace> runFlows(LiveFlows& system, FlowSource& source, unsigned threads) {
  std::mutex tracesMutex;
  std::vector<std::pair<std::size_t, FlowTrace>> traces;  // guarded by tracesMutex
  std::atomic<std::size_t> taken = 0;
  std::mutex sourceMutex;  // keeps the order of `taken` and of the source's connections equal
  std::vector<std::thread> workers;
  for (unsigned worker = 0; worker < std::max(threads, 1u); ++worker) {
    workers.emplace_back([&] {
      while (true) {
        std::optional<SourcedFlow> sourced;
        std::size_t index = 0;
        {
          std::lock_guard lock(sourceMutex);
          sourced = source.next();
          // The index is also advanced when the source has ended, but such a number never reaches
          // a trace.
          index = taken++;
        }
        if (!sourced) {
          return;
        }
        // Runs outside both locks, so that flows on different workers overlap.
        FlowTrace trace = runFlow(system, *sourced);
        std::lock_guard lock(tracesMutex);
        traces.emplace_back(index, std::move(trace));
      }
    });
  }
  // After the joins no worker is left to touch traces, so it is read below without its mutex.
  for (auto& worker : workers) {
    worker.join();
  }
  std::sort(traces.begin(), traces.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FlowTrace> ordered;
  ordered.reserve(traces.size());
  for (auto& [index, trace] : traces) {
    ordered.push_back(std::move(trace));
  }
  return ordered;
}

}  // namespace vantry
