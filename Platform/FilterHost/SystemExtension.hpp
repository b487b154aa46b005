#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Platform/ContentFilter/ConfigurationSource.hpp"
#include "Platform/ContentFilter/FilterProvider.hpp"
#include "Platform/FilterHost/LiveFlows.hpp"

namespace vantry {

// The sources of the machine's real connections: started once the provider runs, with the live
// flows to hand their connections to (an error text when they cannot start), and stopped before
// the provider stops.
struct LiveFlowSources {
  std::function<std::optional<std::string>(LiveFlows& flows)> start;
  std::function<void()> stop;
};

// Serves this process as the content-filter extension: hosts the provider on the configuration
// `source` (the store service of this process), or without one on the store's file in
// ConfigurationFile::defaultDirectory(), starts it and the live flow sources, then runs until
// SIGTERM or SIGINT, when it stops them and the provider. Gives the process's exit status.
int runAsSystemExtension(FilterProvider& provider, LiveFlowSources sources = {},
                         ConfigurationSource* source = nullptr);

}  // namespace vantry
