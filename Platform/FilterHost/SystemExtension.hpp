#pragma once

#include "Platform/ContentFilter/FilterProvider.hpp"

namespace vantry {

// Serves this process as the content-filter extension: hosts the provider on the store in
// ConfigurationFile::defaultDirectory(), starts it, then runs until SIGTERM or SIGINT, when it
// stops the provider. Gives the process's exit status.
int runAsSystemExtension(FilterProvider& provider);

}  // namespace vantry
