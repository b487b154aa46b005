#include "Platform/FilterHost/SystemExtension.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/FilterHost/FilterProviderHost.hpp"

namespace vantry {

int runAsSystemExtension(FilterProvider& provider, LiveFlowSources sources,
                         ConfigurationSource* source) {
  // Blocked before any thread starts, so that every thread leaves them to sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const Logger log("vantry.platform", "filter-host");
  auto host = source ? std::make_unique<FilterProviderHost>(provider, *source)
                     : std::make_unique<FilterProviderHost>(provider,
                                                            ConfigurationFile::defaultDirectory());
  if (auto error = host->start()) {
    log.error(fmt::format("the filter did not start: {}", error->localizedDescription));
    return 1;
  }
  if (sources.start) {
    if (auto error = sources.start(*host)) {
      log.error(fmt::format("the flow sources did not start: {}", *error));
      host->stop(FilterStopReason::providerFailed);
      return 1;
    }
  }
  // A systemd service (Type=notify) counts as started only now, with its flows judged.
  sd_notify(0, "READY=1");
  int signal = 0;
  sigwait(&stopSignals, &signal);
  if (sources.stop) {
    sources.stop();
  }
  host->stop(FilterStopReason::userInitiated);
  return 0;
}

}  // namespace vantry
