#pragma once

#include <cstdint>
#include <variant>

namespace vantry {

// The provider's answer to a new flow.
struct NewFlowVerdict {
  struct Allow {
    bool operator==(const Allow&) const = default;
  };
  struct Drop {
    bool operator==(const Drop&) const = default;
  };
  // Show the provider the flow's data: its outbound bytes then arrive from offset 0, up to
  // `peekOutboundBytes` at a time.
  struct FilterData {
    bool filterInbound = false;
    std::int64_t peekInboundBytes = 0;
    bool filterOutbound = false;
    std::int64_t peekOutboundBytes = 0;
    bool operator==(const FilterData&) const = default;
  };
  using Value = std::variant<Allow, Drop, FilterData>;

  static NewFlowVerdict allow() { return {Allow{}}; }
  static NewFlowVerdict drop() { return {Drop{}}; }
  static NewFlowVerdict filterData(bool filterInbound, std::int64_t peekInboundBytes,
                                   bool filterOutbound, std::int64_t peekOutboundBytes) {
    return {FilterData{filterInbound, peekInboundBytes, filterOutbound, peekOutboundBytes}};
  }

  Value value;
  bool operator==(const NewFlowVerdict&) const = default;
};

// The provider's answer to a flow's data. Allow and drop end the flow's inspection.
struct DataVerdict {
  struct Allow {
    bool operator==(const Allow&) const = default;
  };
  struct Drop {
    bool operator==(const Drop&) const = default;
  };
  // Let `passBytes` bytes (counted from the start of the data just given) through, then show
  // the provider up to `peekBytes` bytes that follow them.
  struct PassAndPeek {
    std::int64_t passBytes = 0;
    std::int64_t peekBytes = 0;
    bool operator==(const PassAndPeek&) const = default;
  };
  using Value = std::variant<Allow, Drop, PassAndPeek>;

  static DataVerdict allow() { return {Allow{}}; }
  static DataVerdict drop() { return {Drop{}}; }
  static DataVerdict passAndPeek(std::int64_t passBytes, std::int64_t peekBytes) {
    return {PassAndPeek{passBytes, peekBytes}};
  }

  Value value;
  bool operator==(const DataVerdict&) const = default;
};

}  // namespace vantry
