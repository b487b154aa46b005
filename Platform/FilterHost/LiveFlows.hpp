#pragma once

#include <cstdint>
#include <span>

#include "Platform/ContentFilter/FilterFlow.hpp"
#include "Platform/ContentFilter/FilterVerdicts.hpp"

namespace vantry {

// Where a live flow source (a proxy carrying real connections) hands each connection to the
// system's filtering as the connection's data comes, and gets the verdicts to carry out. Called
// from several threads at once; the calls of one connection come one after another.
class LiveFlows {
 public:
  virtual ~LiveFlows() = default;
  virtual NewFlowVerdict newFlow(const FilterFlow& flow) = 0;
  virtual DataVerdict outboundData(const FilterFlow& flow, std::uint64_t offset,
                                   std::span<const std::uint8_t> bytes) = 0;
  // The client will send no more, or the connection ended before a verdict ended its inspection.
  virtual DataVerdict outboundDataComplete(const FilterFlow& flow) = 0;
};

}  // namespace vantry
