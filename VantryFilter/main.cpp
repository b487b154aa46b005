#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Platform/FilterHost/SystemExtension.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/ProcessFacts/DesktopApplicationRegistry.hpp"
#include "Platform/ProcessFacts/ProcProcessInformation.hpp"
#include "Platform/ProxyFlowSource/ProxyServer.hpp"
#include "VantryFilter/FilterDataProvider.hpp"

int main(int argc, char** argv) {
  auto parsed = vantry::ProxySettings::fromArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    std::cerr << "VantryFilter: " << *error << "\n" << vantry::ProxySettings::argumentsUsage();
    return 2;
  }
  const auto proxySettings = std::get<vantry::ProxySettings>(std::move(parsed));

  const vantry::ProcProcessInformation processes;
  const vantry::DesktopApplicationRegistry applications;
  const vantry::UnsupportedCodeSigning codeSigning;
  vantry::FilterDataProvider provider({processes, applications, codeSigning});

  // This machine's connections come through a local proxy that programs are pointed at.
  std::unique_ptr<vantry::ProxyServer> proxy;
  const vantry::Logger log("vantry.platform", "proxy");
  return vantry::runAsSystemExtension(
      provider, {[&](vantry::LiveFlows& flows) -> std::optional<std::string> {
                   proxy = std::make_unique<vantry::ProxyServer>(proxySettings, flows);
                   if (auto error = proxy->start()) {
                     return error;
                   }
                   log.log(fmt::format("proxy listening on {}:{}", proxySettings.listenAddress,
                                       proxy->port()));
                   return std::nullopt;
                 },
                 [&] { proxy.reset(); }});
}
