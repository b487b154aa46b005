#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "Platform/ContentFilter/FilterFlow.hpp"
#include "VantryCore/Bytes.hpp"

namespace vantry {

// One connection as a source sees it: the flow, the outbound bytes its process writes, in the
// pieces it writes them, and whether it then closes its sending side.
struct SourcedFlow {
  std::shared_ptr<const FilterFlow> flow;
  std::vector<Bytes> outboundWrites;
  bool closesOutbound = true;
};

// Where the system's new connections come from. Called from several threads at once.
class FlowSource {
 public:
  virtual ~FlowSource() = default;
  // The next connection, or nothing once the source has ended.
  virtual std::optional<SourcedFlow> next() = 0;
};

}  // namespace vantry
