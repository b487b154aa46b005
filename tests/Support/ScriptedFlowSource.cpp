/*
 * Builds socket flows for scripts. Each call makes a separate object with a random identifier and
 * moves the optional values in as given, so an absent hostname, endpoint or audit token stays
 * absent in the flow.
 */
#include "tests/Support/ScriptedFlowSource.hpp"

namespace vantry {

std::shared_ptr<FilterSocketFlow> makeSocketFlow(std::optional<std::string> remoteHostname,
                                                 int socketProtocol,
                                                 std::optional<FlowEndpoint> remoteFlowEndpoint,
                                                 std::optional<Bytes> sourceAppAuditToken) {
  auto flow = std::make_shared<FilterSocketFlow>();
  flow->identifier = FlowIdentifier::random();
  flow->sourceAppAuditToken = std::move(sourceAppAuditToken);
  flow->remoteHostname = std::move(remoteHostname);
  flow->socketProtocol = socketProtocol;
  flow->remoteFlowEndpoint = std::move(remoteFlowEndpoint);
  return flow;
}

}  // namespace vantry
