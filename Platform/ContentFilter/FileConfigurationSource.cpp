#include "Platform/ContentFilter/FileConfigurationSource.hpp"

#include <memory>

#include "Platform/ContentFilter/ConfigurationFileWatcher.hpp"

namespace vantry {

Observation FileConfigurationSource::observeChanges(std::function<void()> changed) {
  auto watcher = std::make_shared<ConfigurationFileWatcher>(file_.directory(), std::move(changed));
  // Ending the observation ends the watch, and returns once no call is under way.
  return Observation([watcher = std::move(watcher)]() mutable { watcher.reset(); });
}

}  // namespace vantry
