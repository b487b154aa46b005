#pragma once

#include "Platform/ContentFilter/ConfigurationFile.hpp"
#include "Platform/ContentFilter/ConfigurationSource.hpp"

namespace vantry {

// The configuration as the store's file holds it, followed through inotify: what every process
// of the store reads where no store service keeps it.
class FileConfigurationSource final : public ConfigurationSource {
 public:
  explicit FileConfigurationSource(std::filesystem::path directory) : file_(std::move(directory)) {}

  std::variant<StoredFilterConfiguration, FilterError> read() const override {
    return file_.read();
  }
  Observation observeChanges(std::function<void()> changed) override;

 private:
  const ConfigurationFile file_;
};

}  // namespace vantry
