#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FilterHost/SystemExtension.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/NetfilterFlowSource/NetfilterFlowSource.hpp"
#include "Platform/ProcessFacts/DesktopApplicationRegistry.hpp"
#include "Platform/ProcessFacts/ProcProcessInformation.hpp"
#include "Platform/ProxyFlowSource/ProxyServer.hpp"
#include "VantryFilter/FilterDataProvider.hpp"
#include "VantryStore/StoreService.hpp"

namespace {

// "--remove-rules": what runs once the filter's service has ended for good (stopped, or failed
// past its start limit), so that rules a killed filter left behind hold no connection back.
int removeRulesLeftBehind() {
  using Removal = vantry::NetfilterRules::Removal;
  const auto removal = vantry::NetfilterRules::removeLeftBehind();
  if (removal == Removal::notPermitted) {
    // Such a user cannot see the rules either: whether any are in force is not known here.
    std::cerr << "VantryFilter: removing the filter's rules needs root (CAP_NET_ADMIN); any "
                 "that are in force stay\n";
    return 1;
  }
  vantry::Logger("vantry.platform", "netfilter")
      .log(fmt::format("filter not running: {}, so connections pass unjudged",
                       removal == Removal::removed ? "the rules it left behind are removed"
                                                   : "no rules of it are left"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments == std::vector<std::string>{"--remove-rules"}) {
    return removeRulesLeftBehind();
  }
  // "--flow-source netfilter" judges every connection of the machine (as root); the default,
  // "proxy", those of the programs pointed at the local proxy.
  bool netfilter = false;
  if (auto option = std::find(arguments.begin(), arguments.end(), "--flow-source");
      option != arguments.end()) {
    if (option + 1 == arguments.end() || (option[1] != "netfilter" && option[1] != "proxy")) {
      std::cerr << "VantryFilter: --flow-source takes netfilter or proxy\n";
      return 2;
    }
    netfilter = option[1] == "netfilter";
    arguments.erase(option, option + 2);
  }
  auto parsed = vantry::ProxySettings::fromArguments(arguments);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    std::cerr << "VantryFilter: " << *error << "\n" << vantry::ProxySettings::argumentsUsage();
    return 2;
  }
  const auto proxySettings = std::get<vantry::ProxySettings>(std::move(parsed));

  // As the system service, it also keeps the store (see StoreService), and the filter enforces
  // the state the service holds. Without it (the proxy a user runs for itself) the filter reads
  // the user's own store file.
  auto storeService =
      vantry::StoreService::startFromEnvironment(vantry::ConfigurationFile::defaultDirectory());
  if (const auto* error = std::get_if<std::string>(&storeService)) {
    std::cerr << "VantryFilter: " << *error << "\n";
    return 1;
  }
  const auto& service = std::get<std::unique_ptr<vantry::StoreService>>(storeService);

  const vantry::ProcProcessInformation processes;
  const vantry::DesktopApplicationRegistry applications;
  const vantry::UnsupportedCodeSigning codeSigning;
  const vantry::Logger flowLog(vantry::FilterDataProvider::subsystem, "flow");
  vantry::FilterDataProvider provider({processes, applications, codeSigning},
                                      vantry::systemLogSink(),
                                      vantry::EncryptedDnsRules::installed(flowLog));
  // While locked, a filter that is away (killed, until restarted) holds new connections back;
  // while unlocked, they pass.
  const auto failMode = [&provider] {
    return provider.state().lock().isLocked() ? vantry::FailMode::closed : vantry::FailMode::open;
  };

  // This machine's connections come through the netfilter queue, or through a local proxy that
  // programs are pointed at.
  std::unique_ptr<vantry::NetfilterFlowSource> queue;
  std::unique_ptr<vantry::ProxyServer> proxy;
  const vantry::Logger log("vantry.platform", "proxy");
  return vantry::runAsSystemExtension(
      provider,
      {[&](vantry::LiveFlows& flows) -> std::optional<std::string> {
         if (netfilter) {
           queue = std::make_unique<vantry::NetfilterFlowSource>(
               vantry::NetfilterFlowSource::Settings{}, flows);
           provider.onStateChange(
               [source = queue.get(), failMode] { source->stateChanged(failMode()); });
           queue->stateChanged(failMode());
           return queue->start();
         }
         proxy = std::make_unique<vantry::ProxyServer>(proxySettings, flows);
         if (auto error = proxy->start()) {
           return error;
         }
         log.log(
             fmt::format("proxy listening on {}:{}", proxySettings.listenAddress, proxy->port()));
         return std::nullopt;
       },
       [&] {
         provider.onStateChange({});
         queue.reset();
         proxy.reset();
       }},
      service ? &service->configuration() : nullptr);
}
