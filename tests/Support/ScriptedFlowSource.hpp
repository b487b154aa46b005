#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "tests/Support/FlowSource.hpp"

namespace vantry {

// Hands out a fixed list of connections in order, each once, then ends.
class ScriptedFlowSource final : public FlowSource {
 public:
  explicit ScriptedFlowSource(std::vector<SourcedFlow> flows) : flows_(std::move(flows)) {}

  std::optional<SourcedFlow> next() override {
    std::lock_guard lock(mutex_);
    if (next_ == flows_.size()) {
      return std::nullopt;
    }
    return flows_[next_++];
  }

 private:
  std::mutex mutex_;
  std::vector<SourcedFlow> flows_;
  std::size_t next_ = 0;  // guarded by mutex_
};

// A socket flow with a fresh identifier, for scripts.
std::shared_ptr<FilterSocketFlow> makeSocketFlow(std::optional<std::string> remoteHostname,
                                                 int socketProtocol,
                                                 std::optional<FlowEndpoint> remoteFlowEndpoint,
                                                 std::optional<Bytes> sourceAppAuditToken);

}  // namespace vantry
