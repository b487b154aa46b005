#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/ContentFilter/FilterFlow.hpp"
#include "Platform/ContentFilter/FilterVerdicts.hpp"

namespace vantry {

// What happened to one connection under the filter, as the system saw it.
struct FlowTrace {
  enum class Outcome { allowed, dropped, open };

  struct OutboundCall {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    DataVerdict verdict;
    bool operator==(const OutboundCall&) const = default;
  };

  FlowIdentifier identifier;
  NewFlowVerdict newFlowVerdict;
  std::vector<OutboundCall> outboundCalls;
  std::optional<DataVerdict> outboundCompleteVerdict;
  Outcome outcome = Outcome::open;
  // Outbound bytes let through before the flow was allowed, dropped or closed.
  std::uint64_t passedBytes = 0;
};

}  // namespace vantry
